// Prediction steps and the model API's session token.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object get_model_api_session_token(const Args&) { not_built("get_model_api_session_token"); }
nb::object predict(const Args&) { not_built("predict"); }
nb::object predict_with_offline_model(const Args&) { not_built("predict_with_offline_model"); }

}  // namespace nvx::proc_hub
