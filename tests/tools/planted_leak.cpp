// Throw-away extension for `scripts/sanitize.sh --planted-leak`: two deliberate leaks, called
// from the interpreter the way the module's methods are, to show that the leak check reports
// them under the same suppressions. Never part of the package.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace {

// Written through a volatile pointer so that the compiler keeps the allocation.
std::vector<double>* volatile lastBuffer = nullptr;

// Memory of our own that nothing frees: a heap block whose only pointer is dropped.
PyObject* leakBuffer(PyObject*, PyObject*) {
    lastBuffer = new std::vector<double>(1000, 0.5);
    lastBuffer = nullptr;
    Py_RETURN_NONE;
}

// Interpreter objects whose references we never give back: they end in the interpreter's
// allocators, the stack frames the suppressions name, and are caught by the per-process count.
PyObject* leakObjects(PyObject*, PyObject*) {
    for (int i = 0; i < 100; ++i) {
        PyObject* number = PyFloat_FromDouble(1.0 + i);
        PyObject* pair = PyTuple_Pack(2, number, number);
        Py_DECREF(number);
        (void)pair;
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"leak_buffer", leakBuffer, METH_NOARGS, "Leaks a heap block."},
    {"leak_objects", leakObjects, METH_NOARGS, "Leaks interpreter objects."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "planted_leak", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit_planted_leak() { return PyModule_Create(&definition); }
