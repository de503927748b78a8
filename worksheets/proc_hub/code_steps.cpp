// The user's own code and SQL as steps.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object run_custom_code(const Args&) { not_built("run_custom_code"); }
nb::object run_custom_sql(const Args&) { not_built("run_custom_sql"); }
nb::object get_custom_function_code(const Args&) { not_built("_get_custom_function_code"); }

}  // namespace nvx::proc_hub
