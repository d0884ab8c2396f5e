#include "register.h"

namespace vadar {
namespace companion {

void registerDigests(pybind11::module_& m) { (void)m; }

}  // namespace companion
}  // namespace vadar
