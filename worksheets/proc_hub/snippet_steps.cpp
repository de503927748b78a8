// Snippets as code steps.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object load_snippet(const Args&) { not_built("_load_snippet"); }
nb::object run_snippet(const Args&) { not_built("run_snippet"); }

}  // namespace nvx::proc_hub
