// The domain under which a Kubernetes cluster's DNS names its services
// (<service>.<namespace>.svc.cluster.local). core_scope builds the console's
// in-cluster address on it; the hosting gateways build theirs on it and take a
// host URL that mentions it for one of the cluster's own.
#pragma once

namespace nvx::core_scope {

inline constexpr const char* cluster_service_domain = "svc.cluster.local";  // without its leading dot

}  // namespace nvx::core_scope
