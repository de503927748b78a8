// Saving the data on the worker and the worksheet file, and finding files beside the callers' sources.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object save_ws(const Args&) { not_built("save_ws"); }
nb::object save_on_node(const Args&) { not_built("_save_on_node"); }
nb::object get_file_path_in_caller_stack(const Args&) { not_built("get_file_path_in_caller_stack"); }
nb::object save(const Args&) { not_built("save"); }

}  // namespace nvx::proc_hub
