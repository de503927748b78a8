// The URLs of one model version: upload and metadata URLs, and whether the
// upload may go straight to the model deployment's service in this cluster.
// Every piece goes in as its plain text, nothing escaped; the host and the
// path meet at exactly one "/", whether or not the host ends in one.
#include "model_hosting.hpp"

#include "nvx/urls.hpp"
#include "regions/hosting_common/hosting.hpp"

namespace nvx::model_hosting {

nb::object url_info_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("upload_url") = a[1];
    self.attr("model_url") = a[2];
    self.attr("in_cluster") = a[3];
    return nb::none();
}

// host, one "/", prefix + "/" + model name + "/" [+ tag + "/"] [+ "?get_meta=true"]
nb::object resolve_model_url(const Args& a) {
    nb::handle host = a[0], prefix = a[1], model_name = a[2], version_info = a[3], get_meta = a[4];
    Text path;
    path << prefix << "/" << model_name << "/";
    if (!version_info.is_none()) path << version_info.attr("version_tag") << "/";
    if (truthy(get_meta)) path << "?get_meta=true";
    return url_join(str(host), path.done());
}

nb::object resolve(const Args& a) {
    nb::handle self = a[0], host = a[1], deployment_key = a[2], prefix = a[3], model_name = a[4],
               version_info = a[5];
    auto [base_url, in_cluster] = unpack<2>(self.attr("_get_base_url")(host, deployment_key));
    nb::object upload_url = url_join(str(base_url), (Text() << prefix << "/" << model_name << "/"
                                                    << version_info.attr("version_tag") << "/?upload_model=true")
                                                .done());
    // Always on the given host: users are shown the external address.
    nb::object model_url = self.attr("resolve_model_url")(host, prefix, model_name, version_info, true);
    return global("ModelHostUrlInfo")(upload_url, model_url, in_cluster);
}

nb::object get_base_url(const Args& a) {
    nb::handle self = a[0], host = a[1], deployment_key = a[2];
    nb::object scope = self.attr("core_scope");
    if (!hosting::is_cluster_host(scope, host)) return nb::make_tuple(host, false);
    nb::str service = (Text() << "nvx-svc-modelhost-" << deployment_key).done();
    return nb::make_tuple(hosting::cluster_service_base(scope, service), true);
}

}  // namespace nvx::model_hosting
