// The local test run of a page app: to be written.
#include "app_assist.hpp"

namespace nvx::app_assist {

nb::object find_first_py(const Args&) { raise(PyExc_NotImplementedError, "not yet"); }

nb::object test_app(const Args&) { raise(PyExc_NotImplementedError, "not yet"); }

}  // namespace nvx::app_assist
