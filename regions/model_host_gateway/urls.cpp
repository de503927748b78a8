// The URLs of one model version: upload and metadata URLs, and whether the
// upload may go straight to the model deployment's service in this cluster.
// Every piece goes in as its plain text, nothing escaped; the host and the
// path meet at exactly one "/", whether or not the host ends in one.
#include "model_hosting.hpp"

#include "nvx/urls.hpp"
#include "regions/hosting_common/hosting.hpp"

namespace nvx::model_hosting {

NVX_DEF(url_info_init, "", (self), (upload_url, "str"), (model_url, "str"), (in_cluster, "bool", false)) {
    self.attr("upload_url") = upload_url;
    self.attr("model_url") = model_url;
    self.attr("in_cluster") = in_cluster;
    return nb::none();
}

// host, one "/", prefix + "/" + model name + "/" [+ tag + "/"] [+ "?get_meta=true"]
NVX_DEF(resolve_model_url, "str", (original_host_url, "str"), (prefix, "str"), (model_name, "str"),
        (version_info, "Optional[ModelVersionInfo]", nvx::none_value), (get_meta, "bool", false)) {
    nb::handle host = original_host_url;
    Text path;
    path << prefix << "/" << model_name << "/";
    if (!version_info.is_none()) path << version_info.attr("version_tag") << "/";
    if (truthy(get_meta)) path << "?get_meta=true";
    return url_join(str(host), path.done());
}

NVX_DEF(resolve, "ModelHostUrlInfo", (self), (original_host_url, "str"), (deployment_key, "str"), (prefix, "str"),
        (model_name, "str"), (version_info, "ModelVersionInfo")) {
    nb::handle host = original_host_url;
    auto [base_url, in_cluster] = unpack<2>(self.attr("_get_base_url")(host, deployment_key));
    nb::object upload_url =
        url_join(str(base_url), (Text() << prefix << "/" << model_name << "/" << version_info.attr("version_tag")
                                        << "/?upload_model=true")
                                    .done());
    // Always on the given host: users are shown the external address.
    nb::object model_url = self.attr("resolve_model_url")(host, prefix, model_name, version_info, true);
    return global("ModelHostUrlInfo")(upload_url, model_url, in_cluster);
}

NVX_DEF(get_base_url, "Tuple[str, bool]", (self), (original_host_url, "str"), (deployment_key, "str")) {
    nb::handle host = original_host_url;
    nb::object scope = self.attr("core_scope");
    if (!hosting::is_cluster_host(scope, host)) return nb::make_tuple(host, false);
    nb::str service = (Text() << "nvx-svc-modelhost-" << deployment_key).done();
    return nb::make_tuple(hosting::cluster_service_base(scope, service), true);
}

}  // namespace nvx::model_hosting
