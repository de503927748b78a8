// model_assist's internal header: the module handle and the bodies of the
// `models` facade's operations (module.cpp places them in the class's order).
// Every operation is static; a[0] is its first declared parameter, and the
// further positional and keyword values it accepts are ignored.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::model_assist {

// The module, kept by its body: operations read `models`, `regions`,
// `ModelConfig` and `JsonLoader` through it when they run, so a name replaced
// in the module takes effect.
extern nb::handle Module;

// facade.cpp
nb::object deploy(const Args& a);                // (deployment_key, prefix, model_name, model_dir=None)
nb::object get_session_token(const Args& a);     // (api_url, for_upload=False)
nb::object load_config(const Args& a);           // (model_config)

// signatures.cpp: MLflow is imported inside each of these when it runs.
nb::object get_mlflow_data_type(const Args& a);      // (df, col_name)
nb::object get_model_signature(const Args& a);       // (df, target=None)
nb::object get_model_signature_json(const Args& a);  // (df, target=None)
nb::object create_model_config(const Args& a);       // (df, target=None, model_name=None, problem_type=None,
                                                     //  version_name=None, final_model=None, score=None)

}  // namespace nvx::model_assist
