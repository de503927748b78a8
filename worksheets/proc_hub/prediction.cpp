// Prediction steps: through a model-serving API (with a session token from the
// worker's region when the caller gives none) or with a model on the worker.
// Tokens go into the step only: nothing here logs or records them.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

NVX_DEF(get_model_api_session_token, "str | None", (self), (api_url, "str"), (for_upload, "", false)) {
    return self.attr("worker").attr("region").attr("get_model_api_session_token")("api_url"_a = api_url,
                                                                                  "for_upload"_a = for_upload);
}

NVX_DEF(predict, "", (self), (api_url, "str"), (api_token, "str | None", nvx::none_value),
        (column_names, "list[str] | None", nvx::none_value), (new_column_name, "str | None", nvx::none_value),
        (ground_truth_col, "str | None", nvx::none_value), (model_id, "int | None", nvx::none_value),
        (batch_size, "int | None", nvx::none_value), (compression_algo, "str | None", nvx::none_value)) {
    if (!truthy(api_url)) {
        Logger::of(self).error("Please enter api_url.");
        return nb::none();
    }
    nb::object token = nb::borrow(api_token);
    if (!truthy(token)) {
        token = self.attr("get_model_api_session_token")("api_url"_a = api_url);
        if (!truthy(token)) {
            Logger::of(self).error(
                "No model API session token obtained, please try again or request a regular model API token");
            return nb::none();
        }
    }
    nb::object param = global("StepParam");
    nb::dict params;
    params[param.attr("PREDICT_API_URL")] = api_url;
    params[param.attr("PREDICT_API_TOKEN")] = token;
    // Left out when false: 0, empty texts and empty lists count as not given.
    const std::pair<const char*, nb::handle> optional[] = {{"COLUMN_LIST", column_names},
                                                           {"NEW_COLUMN_NAME", new_column_name},
                                                           {"PREDICT_API_GROUND_TRUTH_COL", ground_truth_col},
                                                           {"PREDICT_API_MODEL_ID", model_id},
                                                           {"PREDICT_API_BATCH_SIZE", batch_size}};
    for (const auto& [key, value] : optional) {
        if (truthy(value)) params[param.attr(key)] = value;
    }
    // An empty compression name is one the worker is told.
    if (!compression_algo.is_none()) params[param.attr("COMPRESSION_ALGO")] = compression_algo;
    return run_new_step(self, "PREDICT_API", params);
}

NVX_DEF(predict_with_offline_model, "", (self), (column_names, "Optional[List[str]]", nvx::none_value),
        (new_column_name, "Optional[str]", nvx::none_value), (future_horizon, "Optional[int]", nvx::none_value),
        (mlflow_model_uri, "Optional[str]", nvx::none_value), (model_conf_path, "Optional[str]", nvx::none_value),
        (model_conf, "Optional[str]", nvx::none_value), (problem_type, "Optional[str]", nvx::none_value)) {
    // Each set when not None, so empty texts and lists reach the worker.
    nb::object param = global("StepParam");
    const std::pair<const char*, nb::handle> entries[] = {{"COLUMN_LIST", column_names},
                                                          {"NEW_COLUMN_NAME", new_column_name},
                                                          {"MODEL_FORECAST_HORIZON", future_horizon},
                                                          {"NODE_MODEL_MLFLOW_MODEL_URI", mlflow_model_uri},
                                                          {"MODEL_CONF_FILE", model_conf_path},
                                                          {"MODEL_CONF", model_conf},
                                                          {"MODEL_PROBLEM_TYPE", problem_type}};
    nb::dict params;
    for (const auto& [key, value] : entries) {
        if (!value.is_none()) params[param.attr(key)] = value;
    }
    return run_new_step(self, "NODE_PREDICT", params);
}

}  // namespace nvx::proc_hub
