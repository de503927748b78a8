// Member lists without a fault, in the forms the checks must let through: one function placed in two classes
// and under two names, a name placed twice in one class (the later one stands, in the earlier one's place, as in
// a class body) and names that differ only by case.
#include "nvx/nvx.hpp"

namespace nvx::planted {

NVX_DEF(status, "str", (self)) { return nb::str("status"); }
NVX_DEF(Status, "str", (self)) { return nb::str("Status"); }
NVX_DEF(first_state, "str", (self)) { return nb::str("first"); }
NVX_DEF(second_state, "str", (self)) { return nb::str("second"); }

}  // namespace nvx::planted

NVX_MODULE(planted_sound, m) {
    nvx::ClassStatement worker(m, "Worker");
    worker.def("status").def("state", "first_state"_def).def("Status").def("state", "second_state"_def);
    worker.bind();
    nvx::ClassStatement node(m, "Node");
    node.def("status").def("report", "status"_def);
    node.bind();
}
