// App deployment: the model sequence for apps (prefix lookup on every call,
// the console's get-or-create with the display fields), returning the new
// version's UI and API addresses.
#include "region_hub.hpp"

namespace nvx::region_hub {

// Publishes a local folder as a new app version by passing results along a fixed chain: prefix
// key, app id, version record, upload token, file upload, publish, list refresh. The order matters
// because each stage consumes what an earlier one returned: the token is asked for by app id, and
// publishing takes the id of the version record. The console gateway answers for the registry
// steps, and a separate host gateway takes the files. A refused stage ends the call with a
// SystemError, and an app or version record made before it stays, since nothing here removes it.
NVX_DEF(deploy_app, "tuple[str, str]", (self), (deployment_setting_key, "str"), (prefix, "str"), (app_name, "str"),
        (app_dir, "str | None", nvx::none_value), (visible_name, "str | None", nvx::none_value),
        (description, "str | None", nvx::none_value), (icon, "str | None", nvx::none_value)) {
    // Assertions: skipped under -O, truth tests included (a value whose bool()
    // fails goes on unchanged, as a skipped assert never asks it).
    check_that([&] { return truthy(app_dir); }, "No app_dir provided");
    // Runs after the folder check, so a call lacking both values is told about app_dir first.
    check_that([&] { return truthy(deployment_setting_key); }, "deployment_setting_key not provided");

    nb::object gateway = self.attr("_console_client");
    nb::object prefix_item = gateway.attr("get_app_prefix")("prefix"_a = prefix);
    // Stops before the get-or-create call, so an unknown prefix leaves no app behind.
    if (!truthy(prefix_item))
        raise_text(
            PyExc_SystemError,
            (Text() << "Could not upload app files \nAppPrefix not found with prefix: " << formatted(prefix)).done());
    nb::object prefix_key = prefix_item.attr("key");
    auto [app_id, created] = unpack<2>(gateway.attr("get_or_create_app")(
        "name"_a = app_name, "prefix_key"_a = prefix_key, "deployment_setting_key"_a = deployment_setting_key,
        "visible_name"_a = visible_name, "description"_a = description, "icon"_a = icon));
    // Both halves of the pair count: a result marked successful but with a None id is refused too,
    // because the version and token requests below need the id.
    if (!truthy(created.attr("success")) || app_id.is_none())
        raise_text(PyExc_SystemError, (Text() << "Could not upload app files \nCould not create app with prefix_key : "
                                              << formatted(prefix_key) << " \n"
                                              << error_text(created))
                                          .done());

    auto [version, opened] = unpack<2>(gateway.attr("create_app_meta_version")(
        "app_id"_a = app_id, "deployment_setting_key"_a = deployment_setting_key));
    // A version record is logged even when its result then refuses it.
    if (!version.is_none())
        Logger::of(self).info((Text() << "Creating " << formatted(prefix) << "/" << formatted(app_name) << "/v"
                                      << formatted(version.attr("version")) << "/ (app id: " << formatted(app_id)
                                      << ")")
                                  .done());
    // The None test comes first, as version is read again for the upload and for publishing.
    if (version.is_none() || !truthy(opened.attr("success")))
        refuse_stage("Could not create app version for app upload. \n", opened);

    auto [token, issued] = unpack<2>(gateway.attr("get_app_token")(app_id, "upload"_a = true));
    if (token.is_none() || !truthy(issued.attr("success")))
        refuse_stage("Could not get token for app upload. \n", issued);

    // The app host takes no deployment setting key.
    nb::object host_url = gateway.attr("region").attr("k8s_config").attr("host_url");
    // The upload names the version by its version field, while publishing below takes the record's
    // id; the two must not be swapped.
    auto [url_info, uploaded] = unpack<2>(global("AppHostGateway")().attr("upload_app_files")(
        "host_url"_a = host_url, "token"_a = token, "prefix"_a = prefix, "app_id"_a = app_id, "app_name"_a = app_name,
        "version"_a = version.attr("version"), "app_dir"_a = app_dir));
    if (!truthy(uploaded.attr("success"))) refuse_stage("Could not upload app files. \n", uploaded);

    // Placed after the upload's success check, so a version whose files were refused is not
    // published.
    nb::object published = gateway.attr("publish_app_meta_version")(version.attr("id"));
    if (!truthy(published.attr("success"))) refuse_stage("Could not publish app as new version. \n", published);

    // An error raised by this refresh reaches the caller although the version is already
    // published.
    self.attr("reload_app_list")();
    // Both addresses come from the upload's answer, not from the publish result.
    nb::object ui_url = url_info.attr("ui_url");
    nb::object api_url = url_info.attr("api_url");
    Logger::of(self).info(
        (Text() << "App version deployment is completed. Note: you can remove version to use the default.\n  UI: "
                << formatted(ui_url) << "\n API: " << formatted(api_url))
            .done());
    return nb::make_tuple(ui_url, api_url);
}

}  // namespace nvx::region_hub
