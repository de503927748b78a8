// Model and app API session tokens.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object get_model_api_session_token(const Args&) { not_built("get_model_api_session_token"); }
nb::object get_app_api_session_token(const Args&) { not_built("get_app_api_session_token"); }

}  // namespace nvx::region_hub
