// Prediction steps: through a model-serving API (with a session token from the
// worker's region when the caller gives none) or with a model on the worker.
// Tokens go into the step only: nothing here logs or records them.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object get_model_api_session_token(const Args& a) {
    return a[0].attr("worker").attr("region").attr("get_model_api_session_token")("api_url"_a = a[1],
                                                                                    "for_upload"_a = a[2]);
}

nb::object predict(const Args& a) {
    // (self, api_url, api_token, column_names, new_column_name, ground_truth_col, model_id, batch_size,
    //  compression_algo)
    nb::handle self = a[0], api_url = a[1];
    if (!truthy(api_url)) {
        logger(self).attr("error")("Please enter api_url.");
        return nb::none();
    }
    nb::object token = nb::borrow(a[2]);
    if (!truthy(token)) {
        token = self.attr("get_model_api_session_token")("api_url"_a = api_url);
        if (!truthy(token)) {
            logger(self).attr("error")(
                "No model API session token obtained, please try again or request a regular model API token");
            return nb::none();
        }
    }
    nb::object param = global("StepParam");
    nb::dict params;
    params[param.attr("PREDICT_API_URL")] = api_url;
    params[param.attr("PREDICT_API_TOKEN")] = token;
    // Left out when false: 0, empty texts and empty lists count as not given.
    const std::pair<const char*, nb::handle> optional[] = {{"COLUMN_LIST", a[3]},
                                                           {"NEW_COLUMN_NAME", a[4]},
                                                           {"PREDICT_API_GROUND_TRUTH_COL", a[5]},
                                                           {"PREDICT_API_MODEL_ID", a[6]},
                                                           {"PREDICT_API_BATCH_SIZE", a[7]}};
    for (const auto& [key, value] : optional) {
        if (truthy(value)) params[param.attr(key)] = value;
    }
    // An empty compression name is one the worker is told.
    if (!a[8].is_none()) params[param.attr("COMPRESSION_ALGO")] = a[8];
    return run_new_step(self, "PREDICT_API", params);
}

nb::object predict_with_offline_model(const Args& a) {
    // (self, column_names, new_column_name, future_horizon, mlflow_model_uri, model_conf_path, model_conf,
    //  problem_type): each set when not None, so empty texts and lists reach the worker.
    nb::handle self = a[0];
    nb::object param = global("StepParam");
    const std::pair<const char*, nb::handle> entries[] = {
        {"COLUMN_LIST", a[1]},      {"NEW_COLUMN_NAME", a[2]}, {"MODEL_FORECAST_HORIZON", a[3]},
        {"NODE_MODEL_MLFLOW_MODEL_URI", a[4]}, {"MODEL_CONF_FILE", a[5]}, {"MODEL_CONF", a[6]},
        {"MODEL_PROBLEM_TYPE", a[7]}};
    nb::dict params;
    for (const auto& [key, value] : entries) {
        if (!value.is_none()) params[param.attr(key)] = value;
    }
    return run_new_step(self, "NODE_PREDICT", params);
}

}  // namespace nvx::proc_hub
