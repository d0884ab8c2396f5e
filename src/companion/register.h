// The areas of the companion module vadar_arrow._native, each registered by its own binding
// file. Objects of the vadar module (TDigest, NTDigest, CEP) arrive here as the same native
// types: both modules are built from the same kernels and share the binding library's type
// registry.
#pragma once

#include <pybind11/pybind11.h>

namespace vadar {
namespace companion {

void registerDigests(pybind11::module_& m);
void registerGroups(pybind11::module_& m);
void registerSequences(pybind11::module_& m);

}  // namespace companion
}  // namespace vadar
