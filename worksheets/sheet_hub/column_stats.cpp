// Column statistics and unique values.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object get_unique_values(const Args&) { raise(PyExc_NotImplementedError, "get_unique_values"); }

nb::object get_unique_values_count(const Args&) { raise(PyExc_NotImplementedError, "get_unique_values_count"); }

nb::object get_col_stats(const Args&) { raise(PyExc_NotImplementedError, "get_col_stats"); }

}  // namespace nvx::sheet_hub
