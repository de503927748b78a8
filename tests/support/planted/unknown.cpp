// A class statement that places a name no function of the module is written as.
#include "nvx/nvx.hpp"

namespace nvx::planted {

NVX_DEF(deploy, "str", (self)) { return nb::str("deployed"); }
NVX_DEF(region_init, "", (self)) { return nb::none(); }

}  // namespace nvx::planted

NVX_MODULE(planted_unknown, m) {
    nvx::ClassStatement c(m, "Region");
    c.def("__init__", "region_init"_def).def("deploy").def("undeploy");
    c.bind();
}
