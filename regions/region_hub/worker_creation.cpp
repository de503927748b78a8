// Worker creation from a region: default size and image, reuse of a running worker, the Kubernetes launch.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object get_default_worker_size(const Args&) { not_built("get_default_worker_size"); }
nb::object get_default_worker_image(const Args&) { not_built("get_default_worker_image"); }
nb::object create_worker(const Args&) { not_built("create_worker"); }
nb::object get_local_worker(const Args&) { not_built("get_local_worker"); }
nb::object get_or_create_worker(const Args&) { not_built("get_or_create_worker"); }
nb::object launch_new_k8s_node(const Args&) { not_built("_launch_new_k8s_node"); }
nb::object create_worker_from_config(const Args&) { not_built("_create_worker"); }

}  // namespace nvx::region_hub
