// Entry of vadar_arrow._native: the native operations behind the companion package, one area
// per binding file.
#include "register.h"

PYBIND11_MODULE(_native, m) {
    // The classes of the vadar module must be registered before their objects are passed here.
    pybind11::module_::import("vadar");
    vadar::companion::registerDigests(m);
    vadar::companion::registerGroups(m);
    vadar::companion::registerSequences(m);
    vadar::companion::registerRecords(m);
}
