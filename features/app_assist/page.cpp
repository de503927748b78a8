// NvxStSession and StHelper: to be written.
#include "app_assist.hpp"

namespace nvx::app_assist {

void define_page_classes(nb::module_&) {}

}  // namespace nvx::app_assist
