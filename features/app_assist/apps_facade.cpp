// The apps facade: to be written.
#include "app_assist.hpp"

namespace nvx::app_assist {

void define_apps(nb::module_&) {}

}  // namespace nvx::app_assist
