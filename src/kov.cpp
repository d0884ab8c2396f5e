// The module entry: the interpreter version test, the module object and the registration of
// the three classes. Only this unit knows about Python.
#include "kov.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "binding_bytes.h"
#include "binding_use.h"
#include "cep.h"
#include "digest_format.h"
#include "digest_ops.h"
#include "interrupt.h"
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

// `self` of a method: an instance made without __init__ (`cls.__new__(cls)`) holds no native
// object, and the binding library would hand the method uninitialised memory in its place.
template <typename T>
struct Initialised {
    T* object;
    T* operator->() const { return object; }
};

}  // namespace binding
}  // namespace vadar

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<vadar::binding::Initialised<T>> {
    PYBIND11_TYPE_CASTER(vadar::binding::Initialised<T>, make_caster<T>::name);

    bool load(handle source, bool convert) {
        if (isinstance<T>(source) &&
            !reinterpret_cast<instance*>(source.ptr())->get_value_and_holder().holder_constructed()) {
            throw type_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                             " object is not initialised: its __init__ was not called");
        }
        make_caster<T> inner;
        if (!inner.load(source, convert)) return false;
        value.object = &cast_op<T&>(inner);
        // A search object never changes; digests and banks are used by one call at a time,
        // for as long as the call's arguments live.
        if (!std::is_same_v<T, vadar::CEP>) use.emplace(value.object);
        return true;
    }

    std::optional<vadar::binding::InUse> use;
    static handle cast(const vadar::binding::Initialised<T>&, return_value_policy, handle) {
        return none().release();
    }
};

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
using vadar::binding::Initialised;

template <typename T>
bool isInitialised(py::handle self) {
    return py::isinstance<T>(self) && reinterpret_cast<py::detail::instance*>(self.ptr())
                                          ->get_value_and_holder()
                                          .holder_constructed();
}

// The binding library ignores a second __init__ (or __setstate__, which it also treats as a
// constructor) on a live instance without a word; this guard, put in the place of the method,
// refuses it and hands every other call on.
template <typename T>
void refuseSecondInit(py::class_<T>& cls, const char* method = "__init__") {
    const py::object construct = cls.attr(method);
    const std::string doc = py::str(construct.attr("__doc__"));
    const std::string name = method;
    py::options options;
    options.disable_function_signatures();
    cls.attr(method) = py::cpp_function(
        // The closure's destructor only drops a reference.
        // NOLINTNEXTLINE(bugprone-exception-escape)
        [construct, name](py::handle self, py::args args) {
            if (isInitialised<T>(self)) {
                throw py::type_error(std::string(Py_TYPE(self.ptr())->tp_name) + "." + name +
                                     " called on an object that is already initialised");
            }
            return construct(self, *args);
        },
        py::name((name + "guard").c_str()), py::is_method(cls), py::doc(doc.c_str()));
}

// Pickling, copy and deepcopy go through __getstate__/__setstate__: the state of a digest or a
// bank is its byte form, that of a search its bounds. A failed __setstate__ leaves the object
// without a native one, as if __init__ had not been called. Python's own reduction for pickle
// protocols 0 and 1 would call the binding library's base type on the object, which aborts the
// process; __reduce__ gives every protocol what protocols 2 and up already used.
template <typename T, typename Get, typename Set>
void addPickling(py::class_<T>& cls, Get get, Set set) {
    cls.def(py::pickle(get, set));
    refuseSecondInit(cls, "__setstate__");
    cls.def("__reduce__", [](py::handle self) {
        const py::object newObject = py::module_::import("copyreg").attr("__newobj__");
        return py::make_tuple(newObject, py::make_tuple(py::type::of(self)),
                              self.attr("__getstate__")());
    });
}

// `repr` of an object made without __init__ says so instead of raising.
template <typename T, typename Describe>
void addRepr(py::class_<T>& cls, Describe describe) {
    cls.def("__repr__", [describe](py::handle self) {
        std::ostringstream text;
        text << Py_TYPE(self.ptr())->tp_name;
        if (!isInitialised<T>(self)) {
            return "<" + text.str() + " object, not initialised>";
        }
        const T& object = self.cast<const T&>();
        const vadar::binding::InUse use(&object);
        describe(text, object);
        return text.str();
    });
}

void registerTDigest(py::module_& m) {
    py::class_<TDigest> cls(m, "TDigest");
    cls.def(py::init([](U32 delta, U32 buffer_size) {
           return TDigest(delta.value, buffer_size.value);
       }))
        .def("add", [](Initialised<TDigest> self, double value) { self->Add(value); })
        .def("add_arrow",
             [](Initialised<TDigest> self, U64 array, U64 schema) {
                 self->add_arrow(array.value, schema.value);
             })
        .def("quantile", [](Initialised<TDigest> self, double q) { return self->Quantile(q); });
    refuseSecondInit(cls);
    addPickling(
        cls, [](Initialised<TDigest> self) { return vadar::binding::encodedBytes(*self.object); },
        [](const py::bytes& state) {
            return vadar::binding::decodeBuffer(state, vadar::format::decodeDigest);
        });
    addRepr(cls, [](std::ostream& text, const TDigest& digest) {
        text << "(delta=" << digest.impl().delta() << ", buffer_size=" << digest.buffer_limit()
             << ", count=" << vadar::valueCount(digest) << ")";
    });
}

void registerNTDigest(py::module_& m) {
    py::class_<NTDigest> cls(m, "NTDigest");
    cls.def(py::init([](Integer<std::int32_t> count, U32 delta, U32 buffer_size) {
           return NTDigest(static_cast<std::uint32_t>(count.value), delta.value,
                           buffer_size.value);
       }))
        .def("add_arrow",
             [](Initialised<NTDigest> self, U32 index, U64 array, U64 schema) {
                 self->add_arrow(index.value, array.value, schema.value);
             })
        .def("batch_add_arrow",
             [](Initialised<NTDigest> self, std::vector<std::uint64_t> arrowArrayPtrs,
                std::vector<std::uint64_t> arrowSchemaPtrs) {
                 self->batch_add_arrow(std::move(arrowArrayPtrs), std::move(arrowSchemaPtrs));
             })
        .def("quantile", [](Initialised<NTDigest> self, U32 index, double q) {
            return self->Quantile(index.value, q);
        });
    refuseSecondInit(cls);
    addPickling(
        cls, [](Initialised<NTDigest> self) { return vadar::binding::encodedBytes(*self.object); },
        [](const py::bytes& state) {
            return vadar::binding::decodeBuffer(state, vadar::format::decodeBank);
        });
    addRepr(cls, [](std::ostream& text, const NTDigest& bank) {
        text << "(count=" << bank.size();
        if (bank.size() > 0) {
            text << ", delta=" << bank.digest(0).impl().delta()
                 << ", buffer_size=" << bank.digest(0).buffer_limit();
        }
        text << ")";
    });
}

void registerCEP(py::module_& m) {
    py::class_<CEP> cls(m, "CEP");
    cls.def(py::init<std::vector<std::uint32_t>>())
        .def("do_arrow_batch",
             [](Initialised<CEP> self, std::vector<std::uint64_t> arrowArrayPtrs,
                std::vector<std::uint64_t> arrowSchemaPtrs) {
                 return searchToArray(*self.object, std::move(arrowArrayPtrs),
                                      std::move(arrowSchemaPtrs));
             });
    refuseSecondInit(cls);
    addPickling(
        cls, [](Initialised<CEP> self) { return self->max_gaps(); },
        [](std::vector<std::uint32_t> bounds) { return CEP(std::move(bounds)); });
    addRepr(cls, [](std::ostream& text, const CEP& cep) {
        text << "([";
        const char* separator = "";
        for (const std::uint32_t bound : cep.max_gaps()) {
            text << separator << bound;
            separator = ", ";
        }
        text << "])";
    });
}

// Long kernels poll from the calling thread; a pending signal's handler runs here, and the
// exception it raised (KeyboardInterrupt for Ctrl-C) ends the call.
void pollPythonSignals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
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
        registerTDigest(m);
        registerNTDigest(m);
        registerCEP(m);
        vadar::setInterruptPoll(pollPythonSignals);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
