// Loading data onto the worker, and what the handle can tell of its worker.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object is_local_norvane_svc_active(const Args&) { not_built("is_local_norvane_svc_active"); }
nb::object my_k8s_worker(const Args&) { not_built("my_k8s_worker"); }
nb::object my_k8s_region(const Args&) { not_built("my_k8s_region"); }
nb::object load_from_node(const Args&) { not_built("_load_from_node"); }
nb::object load(const Args&) { not_built("load"); }

}  // namespace nvx::proc_hub
