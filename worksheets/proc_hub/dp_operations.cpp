// The data-preparation operations: each builds one step and runs it.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object delete_columns(const Args&) { not_built("delete_columns"); }
nb::object rename_column(const Args&) { not_built("rename_column"); }
nb::object rename_columns(const Args&) { not_built("rename_columns"); }
nb::object change_column_type(const Args&) { not_built("change_column_type"); }
nb::object filter(const Args&) { not_built("filter"); }
nb::object one_hot(const Args&) { not_built("one_hot"); }
nb::object categorical_map(const Args&) { not_built("categorical_map"); }
nb::object split_column(const Args&) { not_built("split_column"); }
nb::object handle_missing(const Args&) { not_built("handle_missing"); }
nb::object sort_column(const Args&) { not_built("sort_column"); }
nb::object group_by_column(const Args&) { not_built("group_by_column"); }
nb::object time_sample(const Args&) { not_built("time_sample"); }
nb::object update_values(const Args&) { not_built("update_values"); }
nb::object run_formula(const Args&) { not_built("run_formula"); }
nb::object join(const Args&) { not_built("join"); }

}  // namespace nvx::proc_hub
