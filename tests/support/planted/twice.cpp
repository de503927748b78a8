// The name `status`, written in two files of one module (in two namespaces, so the linker takes both).
#include "nvx/nvx.hpp"

namespace nvx::planted {

NVX_DEF(status, "str", (self)) { return nb::str("up"); }

}  // namespace nvx::planted

NVX_MODULE(planted_twice, m) {
    nvx::ClassStatement c(m, "Worker");
    c.def("status");
    c.bind();
}
