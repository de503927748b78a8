// The data profile on the worker.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object create_profile(const Args&) { raise(PyExc_NotImplementedError, "create_profile"); }

}  // namespace nvx::sheet_hub
