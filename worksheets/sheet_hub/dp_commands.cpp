// Data-preparation command lines to steps.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object process_dp_commands(const Args&) { raise(PyExc_NotImplementedError, "process_dp_commands"); }

}  // namespace nvx::sheet_hub
