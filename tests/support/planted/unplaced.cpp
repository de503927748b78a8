// Bodies of every registered kind that no class statement places, beside one it does and a template's
// instance placed by reference (which is not registered, so never reported).
#include "nvx/nvx.hpp"
#include "nvx/coroutines.hpp"

namespace nvx::planted {

NVX_DEF(deploy, "str", (self)) { return nb::str("deployed"); }
NVX_DEF(undeploy, "str", (self)) { return nb::str("undeployed"); }
NVX_DEF_BORROWED(row_value, "int", (value)) { return nb::borrow(value); }
NVX_GENERATOR(lines, "Iterator[str]", (self)) { co_yield nb::str("line"); }
NVX_COROUTINE(fetch, "str", (self)) { co_return nb::str("fetched"); }
NVX_ASYNC_GENERATOR(events, "AsyncIterator[str]", (self)) { co_yield nb::str("event"); }
NVX_DEF_TEMPLATE((int N), (N), constant, "int", (self)) { return nb::int_(N); }

}  // namespace nvx::planted

NVX_MODULE(planted_unplaced, m) {
    nvx::ClassStatement c(m, "Region");
    c.def("deploy").def("one", nvx::planted::constant<1>);
    c.bind();
}
