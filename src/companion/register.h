// The areas of the companion module vadar_arrow._native, each registered by its own binding
// file. Objects of the vadar module (TDigest, NTDigest, CEP) arrive here as the same native
// types: both modules are built from the same kernels and share the binding library's type
// registry.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "binding_use.h"

namespace vadar {
namespace companion {

// The native object of a vadar object. The binding library would hand over the unconstructed
// memory of an object made without __init__, so that is refused here, as the module's own
// methods refuse it.
template <typename T>
T& nativeOf(pybind11::handle object) {
    if (!pybind11::isinstance<T>(object)) {
        const std::string expected = pybind11::str(pybind11::type::of<T>().attr("__qualname__"));
        throw pybind11::type_error("expected a vadar." + expected + ", got " +
                                   Py_TYPE(object.ptr())->tp_name);
    }
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object.ptr());
    if (!instance->get_value_and_holder().holder_constructed()) {
        throw pybind11::type_error(std::string(Py_TYPE(object.ptr())->tp_name) +
                                   " object is not initialised: its __init__ was not called");
    }
    return object.cast<T&>();
}

// The native digest or bank of a vadar object, used by this call alone while this lives
// (binding_use.h): a call of another thread on the same object waits until it is destroyed.
template <typename T>
class Using {
public:
    explicit Using(pybind11::handle object)
        : native_(&nativeOf<T>(object)), use_(static_cast<const void*>(native_)) {}
    T& operator*() const { return *native_; }
    T* operator->() const { return native_; }

private:
    T* native_;
    binding::InUse use_;
};

// The native digest or bank of a vadar object once no other call is using it, for a call that
// keeps the interpreter lock from start to end and runs no Python code (binding_use.h).
template <typename T>
T& settledNativeOf(pybind11::handle object) {
    T& native = nativeOf<T>(object);
    binding::InUse::awaitFree(&native);
    return native;
}

void registerDigests(pybind11::module_& m);
void registerGroups(pybind11::module_& m);
void registerSequences(pybind11::module_& m);
void registerRecords(pybind11::module_& m);

}  // namespace companion
}  // namespace vadar
