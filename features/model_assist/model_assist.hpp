// model_assist's internal header: the bodies of the
// `models` facade's operations (module.cpp places them in the class's order).
// Every operation is static; the further positional and keyword values it
// accepts are ignored.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::model_assist {

// facade.cpp
extern const Def deploy;
extern const Def get_session_token;
extern const Def load_config;

// signatures.cpp: MLflow is imported inside each of these when it runs.
extern const Def get_mlflow_data_type;
extern const Def get_model_signature;
extern const Def get_model_signature_json;
extern const Def create_model_config;

}  // namespace nvx::model_assist
