// The in-cluster address decision of the hosting gateways (app and model hosts).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::hosting {

// Whether the gateway's own calls for host_url may go straight to a service of
// this process's cluster. Reads core_scope.is_k8s first and nothing more when it
// is false; then host_url's network location (urllib.parse's netloc, so the
// parser's errors are Python's) compared as whole text with the entries of
// core_scope.k8s_host_list, else the cluster service domain anywhere in host_url.
bool is_cluster_host(nb::handle core_scope, nb::handle host_url);

// The plain-HTTP base of a service inside the cluster, no path and no trailing
// "/": "http://" + service_name + "." + core_scope.k8s_namespace (read now) + "."
// + the cluster service domain + ":8000".
nb::str cluster_service_base(nb::handle core_scope, nb::handle service_name);

}  // namespace nvx::hosting
