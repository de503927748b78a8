// Saving the worksheet file.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object replace_home_dir(const Args&) { raise(PyExc_NotImplementedError, "replace_home_dir"); }

nb::object save_ws(const Args&) { raise(PyExc_NotImplementedError, "save_ws"); }

nb::object filter_auth_from_steps(const Args&) { raise(PyExc_NotImplementedError, "filter_auth_from_steps"); }

nb::object save_ws_to_local_path(const Args&) { raise(PyExc_NotImplementedError, "save_ws_to_local_path"); }

}  // namespace nvx::sheet_hub
