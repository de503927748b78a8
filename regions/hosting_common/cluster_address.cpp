// The hosting gateways' in-cluster address (see hosting.hpp).
#include "regions/hosting_common/hosting.hpp"

#include "foundation/core_scope/cluster_domain.hpp"

namespace nvx::hosting {

using core_scope::cluster_service_domain;

bool is_cluster_host(nb::handle core_scope, nb::handle host_url) {
    if (!truthy(core_scope.attr("is_k8s"))) return false;
    nb::object netloc = import_attr("urllib.parse", "urlparse")(host_url).attr("netloc");
    if (contains(core_scope.attr("k8s_host_list"), netloc)) return true;
    return contains(host_url, cluster_service_domain);
}

nb::str cluster_service_base(nb::handle core_scope, nb::handle service_name) {
    return (Text() << "http://" << service_name << "." << core_scope.attr("k8s_namespace") << "."
                   << cluster_service_domain << ":8000")
        .done();
}

}  // namespace nvx::hosting
