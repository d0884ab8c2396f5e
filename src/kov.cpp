// The module entry: the interpreter version test, the module object and the registration of
// the three classes. Only this unit knows about Python.
#include "kov.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cep.h"
#include "tdigest.h"

namespace py = pybind11;

namespace vadar {
namespace binding {

// An integer argument of fixed width. The binding library's own conversion of integers takes
// anything that int() accepts; NumPy floating scalars that are no float subclass (float32,
// float16) would slip through that way and be truncated, so they are refused like float.
template <typename T>
struct Integer {
    T value;
};

inline bool isNumpyFloating(pybind11::handle object) {
    if (PyLong_Check(object.ptr())) return false;
    static PyObject* floating = nullptr;
    if (floating == nullptr) {
        PyObject* numpy = PyImport_GetModule(pybind11::str("numpy").ptr());
        if (numpy == nullptr) {
            PyErr_Clear();
            return false;  // without NumPy loaded there are no NumPy scalars
        }
        floating = PyObject_GetAttrString(numpy, "floating");
        Py_DECREF(numpy);
        if (floating == nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    const int result = PyObject_IsInstance(object.ptr(), floating);
    if (result < 0) PyErr_Clear();
    return result == 1;
}

}  // namespace binding
}  // namespace vadar

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<vadar::binding::Integer<T>> {
    PYBIND11_TYPE_CASTER(vadar::binding::Integer<T>, const_name("int"));

    bool load(handle source, bool convert) {
        if (vadar::binding::isNumpyFloating(source)) return false;
        make_caster<T> inner;
        if (!inner.load(source, convert)) return false;
        value.value = cast_op<T>(inner);
        return true;
    }
    static handle cast(const vadar::binding::Integer<T>& source, return_value_policy policy,
                       handle parent) {
        return make_caster<T>::cast(source.value, policy, parent);
    }
};

// Address and bound lists render as "List[int]" in the method signatures, and refuse NumPy
// floating elements like single integer arguments do.
template <typename Vector, typename Value>
struct IntegerListCaster : list_caster<Vector, Value> {
    static constexpr auto name = const_name("List[int]");

    bool load(handle source, bool convert) {
        if (isinstance<sequence>(source) && !isinstance<bytes>(source) &&
            !isinstance<str>(source)) {
            // A sequence that cannot be read is left to the list conversion, which raises the
            // sequence's own error.
            const Py_ssize_t length = PySequence_Size(source.ptr());
            for (Py_ssize_t i = 0; i < length; ++i) {
                const auto item = reinterpret_steal<object>(PySequence_GetItem(source.ptr(), i));
                if (!item) break;
                if (vadar::binding::isNumpyFloating(item)) return false;
            }
            PyErr_Clear();
        }
        return list_caster<Vector, Value>::load(source, convert);
    }
};
template <>
struct type_caster<std::vector<std::uint32_t>>
    : IntegerListCaster<std::vector<std::uint32_t>, std::uint32_t> {};
template <>
struct type_caster<std::vector<std::uint64_t>>
    : IntegerListCaster<std::vector<std::uint64_t>, std::uint64_t> {};

}  // namespace detail
}  // namespace pybind11

namespace {

using vadar::CEP;
using vadar::NTDigest;
using vadar::TDigest;

// The tuples found, one row per step, written by the search straight into an array that NumPy
// allocates and owns.
py::array_t<std::uint64_t> searchToArray(const CEP& cep, std::vector<std::uint64_t> arrowArrayPtrs,
                                         std::vector<std::uint64_t> arrowSchemaPtrs) {
    py::array_t<std::uint64_t> result;
    cep.searchArrowInto(std::move(arrowArrayPtrs), std::move(arrowSchemaPtrs),
                        [&](std::size_t count) {
                            const auto steps = static_cast<py::ssize_t>(cep.tuple_size());
                            result = py::array_t<std::uint64_t>(
                                {steps, static_cast<py::ssize_t>(count)});
                            return result.mutable_data();
                        });
    return result;
}

using vadar::binding::Integer;
using U32 = Integer<std::uint32_t>;
using U64 = Integer<std::uint64_t>;

void registerClasses(py::module_& m) {
    py::class_<TDigest>(m, "TDigest")
        .def(py::init([](U32 delta, U32 buffer_size) {
            return TDigest(delta.value, buffer_size.value);
        }))
        .def("add", &TDigest::Add)
        .def("add_arrow",
             [](TDigest& digest, U64 array, U64 schema) {
                 digest.add_arrow(array.value, schema.value);
             })
        .def("quantile", &TDigest::Quantile);

    py::class_<NTDigest>(m, "NTDigest")
        .def(py::init([](Integer<std::int32_t> count, U32 delta, U32 buffer_size) {
            return NTDigest(static_cast<std::uint32_t>(count.value), delta.value,
                            buffer_size.value);
        }))
        .def("add_arrow",
             [](NTDigest& bank, U32 index, U64 array, U64 schema) {
                 bank.add_arrow(index.value, array.value, schema.value);
             })
        .def("batch_add_arrow", &NTDigest::batch_add_arrow)
        .def("quantile",
             [](const NTDigest& bank, U32 index, double q) { return bank.Quantile(index.value, q); });

    py::class_<CEP>(m, "CEP")
        .def(py::init<std::vector<std::uint32_t>>())
        .def("do_arrow_batch",
             [](const CEP& cep, std::vector<std::uint64_t> arrowArrayPtrs,
                std::vector<std::uint64_t> arrowSchemaPtrs) {
                 return searchToArray(cep, std::move(arrowArrayPtrs), std::move(arrowSchemaPtrs));
             });
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_vadar() {
    const char* version = Py_GetVersion();
    const char* compiledFor = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    if (!vadar::interpreterVersionMatches(version, compiledFor)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     compiledFor, version);
        return nullptr;
    }
    py::detail::get_internals();
    static py::module_::module_def definition;
    auto m = py::module_::create_extension_module("vadar", nullptr, &definition);
    try {
        registerClasses(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
