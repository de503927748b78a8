// Loading the worksheet file.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object clean_and_migrate_steps(const Args&) { raise(PyExc_NotImplementedError, "clean_and_migrate_steps"); }

nb::object load_ws(const Args&) { raise(PyExc_NotImplementedError, "load_ws"); }

nb::object get_code_friendly_ws_name(const Args&) { raise(PyExc_NotImplementedError, "get_code_friendly_ws_name"); }

nb::object delete_ws(const Args&) { raise(PyExc_NotImplementedError, "delete_ws"); }

}  // namespace nvx::sheet_hub
