// Addresses of worker services on Kubernetes regions: pure text.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

nb::object get_k8s_ext_service_suffix(const Args&) { raise(PyExc_NotImplementedError, "get_k8s_ext_service_suffix"); }

nb::object generate_ext_svc_url(const Args&) { raise(PyExc_NotImplementedError, "generate_ext_svc_url"); }

}  // namespace nvx::tcp_bridge
