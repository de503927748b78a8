// The column view statistics, the latency entry and the current user.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object append_latency_activity_log(const Args&) { raise(PyExc_NotImplementedError, "append_latency_activity_log"); }

nb::object reset_col_view_stat_list(const Args&) { raise(PyExc_NotImplementedError, "reset_col_view_stat_list"); }

nb::object refresh_col_view_stat(const Args&) { raise(PyExc_NotImplementedError, "refresh_col_view_stat"); }

nb::object reorder_col_view_index(const Args&) { raise(PyExc_NotImplementedError, "reorder_col_view_index"); }

nb::object current_username(const Args&) { raise(PyExc_NotImplementedError, "current_username"); }

}  // namespace nvx::sheet_hub
