// Prediction-step authorisation.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object handle_auth(const Args&) { raise(PyExc_NotImplementedError, "handle_auth"); }

}  // namespace nvx::sheet_hub
