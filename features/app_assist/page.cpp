// NvxStSession and StHelper: to be written. Placeholder class so the facade can
// carry its two functions.
#include "app_assist.hpp"

namespace nvx::app_assist {

namespace {
nb::object not_yet(const Args&) { raise(PyExc_NotImplementedError, "not yet"); }
}  // namespace

void define_page_classes(nb::module_& m) {
    ClassStatement c(m, "StHelper");
    c.def("user_is_admin", {}, {{"return", "bool"}}, &not_yet, Kind::static_method)
        .def("secure_page", {}, {}, &not_yet, Kind::static_method);
    c.bind();
}

}  // namespace nvx::app_assist
