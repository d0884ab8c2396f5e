// The module entry: the interpreter version test, the module object and the registration of
// the three classes. Only this unit knows about Python.
#include "kov.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>

#include "cep.h"
#include "tdigest.h"

namespace py = pybind11;

// Address and bound lists render as "List[int]" in the method signatures.
namespace pybind11 {
namespace detail {
template <>
struct type_caster<std::vector<std::uint32_t>>
    : list_caster<std::vector<std::uint32_t>, std::uint32_t> {
    static constexpr auto name = const_name("List[int]");
};
template <>
struct type_caster<std::vector<std::uint64_t>>
    : list_caster<std::vector<std::uint64_t>, std::uint64_t> {
    static constexpr auto name = const_name("List[int]");
};
}  // namespace detail
}  // namespace pybind11

namespace {

using vadar::CEP;
using vadar::NTDigest;
using vadar::Positions;
using vadar::TDigest;

// The tuples found, one row per step: NumPy owns the memory, rows are copied once.
py::array_t<std::uint64_t> tuplesToArray(const std::vector<Positions>& columns) {
    const auto steps = static_cast<py::ssize_t>(columns.size());
    const auto count = static_cast<py::ssize_t>(steps > 0 ? columns[0].size() : 0);
    py::array_t<std::uint64_t> result({steps, count});
    std::uint64_t* out = result.mutable_data();
    for (py::ssize_t k = 0; k < steps; ++k) {
        if (count > 0) {
            std::memcpy(out + k * count, columns[k].data(), sizeof(std::uint64_t) * count);
        }
    }
    return result;
}

void registerClasses(py::module_& m) {
    py::class_<TDigest>(m, "TDigest")
        .def(py::init<std::uint32_t, std::uint32_t>())
        .def("add", &TDigest::Add)
        .def("add_arrow", &TDigest::add_arrow)
        .def("quantile", &TDigest::Quantile);

    py::class_<NTDigest>(m, "NTDigest")
        .def(py::init([](std::int32_t count, std::uint32_t delta, std::uint32_t buffer_size) {
            return NTDigest(static_cast<std::uint32_t>(count), delta, buffer_size);
        }))
        .def("add_arrow", &NTDigest::add_arrow)
        .def("batch_add_arrow", &NTDigest::batch_add_arrow)
        .def("quantile", &NTDigest::Quantile);

    py::class_<CEP>(m, "CEP")
        .def(py::init<std::vector<std::uint32_t>>())
        .def("do_arrow_batch",
             [](const CEP& cep, std::vector<std::uint64_t> arrowArrayPtrs,
                std::vector<std::uint64_t> arrowSchemaPtrs) {
                 return tuplesToArray(
                     cep.do_arrow_batch(std::move(arrowArrayPtrs), std::move(arrowSchemaPtrs)));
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
