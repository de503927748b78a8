// The worksheet's data frame: fetched from the worker, or its first rows shown.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object show_head(const Args&) { not_built("show_head"); }
nb::object get_df_from_node(const Args&) { not_built("_get_df_from_node"); }
nb::object get_df_copy(const Args&) { not_built("get_df_copy"); }

}  // namespace nvx::proc_hub
