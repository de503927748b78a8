// The other `status` of planted_twice.
#include "nvx/nvx.hpp"

namespace nvx::planted::nodes {

NVX_DEF(status, "str", (self)) { return nb::str("down"); }

}  // namespace nvx::planted::nodes
