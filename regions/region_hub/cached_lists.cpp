// Region's time-cached lists: workers, the registry lists, add-ons, connections, worker sizes and images.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object worker_list(const Args&) { not_built("worker_list"); }
nb::object reload_worker_list(const Args&) { not_built("reload_worker_list"); }
nb::object model_prefix_list(const Args&) { not_built("model_prefix_list"); }
nb::object model_list(const Args&) { not_built("model_list"); }
nb::object app_list(const Args&) { not_built("app_list"); }
nb::object app_prefix_list(const Args&) { not_built("app_prefix_list"); }
nb::object reload_model_prefix_list(const Args&) { not_built("reload_model_prefix_list"); }
nb::object reload_model_list(const Args&) { not_built("reload_model_list"); }
nb::object reload_app_list(const Args&) { not_built("reload_app_list"); }
nb::object reload_app_prefix_list(const Args&) { not_built("reload_app_prefix_list"); }
nb::object model_deployment_list(const Args&) { not_built("model_deployment_list"); }
nb::object app_deployment_setting_list(const Args&) { not_built("app_deployment_setting_list"); }
nb::object reload_model_deployment_list(const Args&) { not_built("reload_model_deployment_list"); }
nb::object reload_app_deployment_setting_list(const Args&) { not_built("reload_app_deployment_setting_list"); }
nb::object addon_list(const Args&) { not_built("addon_list"); }
nb::object reload_addon_list(const Args&) { not_built("reload_addon_list"); }
nb::object conn_list_sort_key(const Args&) { not_built("__conn_list_sort_key"); }
nb::object connection_list(const Args&) { not_built("connection_list"); }
nb::object reload_connection_list(const Args&) { not_built("reload_connection_list"); }
nb::object worker_size_list(const Args&) { not_built("worker_size_list"); }
nb::object reload_worker_size_list(const Args&) { not_built("reload_worker_size_list"); }
nb::object worker_image_list_sort_key(const Args&) { not_built("__worker_image_list_sort_key"); }
nb::object worker_image_list(const Args&) { not_built("worker_image_list"); }
nb::object reload_worker_image_list(const Args&) { not_built("reload_worker_image_list"); }

}  // namespace nvx::region_hub
