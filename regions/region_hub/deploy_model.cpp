// Model deployment: find or register the model, open a version, get an upload
// token, upload the folder to the model host, publish, refresh the model list.
// Every refusal after the lookup names its stage; nothing is undone.
#include "region_hub.hpp"

namespace nvx::region_hub {

NVX_DEF(deploy_model, "", (self), (deployment_key, "str"), (prefix, "str"), (model_name, "str"),
        (model_dir, "str | None", nvx::none_value)) {
    // Only None means "here"; an empty text goes on to the host gateway as given.
    if (model_dir.is_none()) model_dir = global("os").attr("getcwd")();

    nb::object gateway = self.attr("_console_client");
    auto [found, lookup] =
        unpack<2>(gateway.attr("get_model_by_prefix_and_name")("prefix"_a = prefix, "model_name"_a = model_name));
    nb::object model_id;
    if (truthy(lookup.attr("success")) && truthy(found)) {
        model_id = found.attr("model_id");
    } else {
        // Any failed lookup counts as an unregistered model: the registration decides.
        nb::object prefix_item = gateway.attr("get_model_prefix")("prefix"_a = prefix);
        if (!truthy(prefix_item))
            raise_text(
                PyExc_SystemError,
                (Text() << "Could not upload model files \nModelPrefix not found with prefix : " << formatted(prefix))
                    .done());
        nb::object prefix_key = prefix_item.attr("key");
        auto [created_id, created] =
            unpack<2>(gateway.attr("create_model")("name"_a = model_name, "prefix_key"_a = prefix_key));
        if (!truthy(created.attr("success")) || created_id.is_none())
            raise_text(PyExc_SystemError,
                       (Text() << "Could not upload model files \nCouldn't create model with prefix_key : "
                               << formatted(prefix_key) << " \n"
                               << error_text(created))
                           .done());
        model_id = created_id;
    }

    auto [version, opened] = unpack<2>(
        gateway.attr("create_model_meta_version")("model_id"_a = model_id, "deployment_key"_a = deployment_key));
    if (version.is_none() || !truthy(opened.attr("success")))
        refuse_stage("Could not create model version for model upload. \n", opened);

    auto [token, issued] = unpack<2>(gateway.attr("get_model_token")(model_id, "upload"_a = true));
    if (token.is_none() || !truthy(issued.attr("success")))
        refuse_stage("Could not get token for model upload. \n", issued);

    nb::object host_url = gateway.attr("region").attr("k8s_config").attr("host_url");
    auto [model_url, uploaded] = unpack<2>(global("ModelHostGateway")().attr("upload_model_files")(
        "host_url"_a = host_url, "deployment_key"_a = deployment_key, "token"_a = token, "prefix"_a = prefix,
        "model_id"_a = model_id, "model_name"_a = model_name, "version"_a = version.attr("version"),
        "model_dir"_a = model_dir));
    if (!truthy(uploaded.attr("success"))) refuse_stage("Could not upload model files. \n", uploaded);

    nb::object published = gateway.attr("publish_model_meta_version")(version.attr("id"));
    if (!truthy(published.attr("success"))) refuse_stage("Could not publish model as new version. \n", published);

    self.attr("reload_model_list")();
    Logger::of(self).info((Text() << "Model metadata URL: " << formatted(model_url)).done());
    return nb::none();
}

}  // namespace nvx::region_hub
