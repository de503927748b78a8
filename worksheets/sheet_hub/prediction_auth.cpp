// Prediction-step authorisation: a prediction-API step without a token gets
// one from the console of the Kubernetes region that serves the API. The token
// goes into the step only: nothing here logs or records it.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

NVX_DEF(handle_auth, "Tuple[Step, OPResult]", (step, "Step")) {
    if (step.attr(interned<"step_type">()).not_equal(global("StepType").attr(interned<"PREDICT_API">()))) {
        return nb::make_tuple(step, nvx::success());
    }
    nb::object params = step.attr("step_params");
    nb::object param = global("StepParam");
    nb::object token_key = param.attr("PREDICT_API_TOKEN");
    nb::object model_key = param.attr("PREDICT_API_MODEL_ID");
    nb::object url_key = param.attr("PREDICT_API_URL");
    // Any token but None counts, the empty text included; it is not checked or renewed.
    if (contains(params, token_key) && !params[token_key].is_none()) return nb::make_tuple(step, nvx::success());
    check_that([&] { return contains(params, model_key); }, "Either a api token or model id must be provided");
    check_that([&] { return contains(params, url_key); }, "Predict api url must be provided");

    nb::object url = params[url_key];
    // The authority as RFC 3986 splits it: user information and port as written.
    nb::object netloc = import_attr("urllib.parse", "urlsplit")(url).attr("netloc");
    check_that([&] { return truthy(netloc); }, "Could not locate predict api dns");
    nb::object model_id = global("int")(params[model_key]);

    nb::object region = nb::none();
    for (nb::handle candidate : global("CloudRegions").attr("get_k8s_regions")()) {
        if (candidate.attr("k8s_config").attr("host_dns").equal(netloc)) {
            region = nb::borrow(candidate);
            break;
        }
    }
    if (region.is_none()) {
        nb::str msg = (Text() << "Unable to predict from url : " << url << " \nYou need to login for https://" << netloc
                              << " \nEnter your credentials from settings.")
                          .done();
        return nb::make_tuple(step, global("OPResult")("error"_a = true, "msg"_a = msg));
    }
    nb::object gateway = import_attr("norvanecore.k8s_console_gateway", "K8sConsoleGateway")("region"_a = region);
    auto [token, result] = unpack<2>(gateway.attr("get_model_token")("model_id"_a = model_id, "upload"_a = false));
    if (!truthy(result.attr("success"))) return nb::make_tuple(step, result);
    params[token_key] = token;
    return nb::make_tuple(step, nvx::success());
}

}  // namespace nvx::sheet_hub
