// K8sNodeManager: every provider operation is one call to the region's console gateway.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// Holds the Kubernetes counterparts of the node operations, all with the same signature. Each
// raises NotImplementedError with its k8s_ name before reading an argument, so no gateway call
// goes out and no state is touched. That includes k8s_init, which leaves the object without
// attributes of its own.
nb::object k8s_init(const Args&) { raise(PyExc_NotImplementedError, "k8s_init"); }
nb::object k8s_launch_node(const Args&) { raise(PyExc_NotImplementedError, "k8s_launch_node"); }
nb::object k8s_list_instances(const Args&) { raise(PyExc_NotImplementedError, "k8s_list_instances"); }
nb::object k8s_start_node(const Args&) { raise(PyExc_NotImplementedError, "k8s_start_node"); }
nb::object k8s_stop_node(const Args&) { raise(PyExc_NotImplementedError, "k8s_stop_node"); }
nb::object k8s_terminate_node(const Args&) { raise(PyExc_NotImplementedError, "k8s_terminate_node"); }
nb::object k8s_list_instance_templates(const Args&) { raise(PyExc_NotImplementedError, "k8s_list_instance_templates"); }
nb::object k8s_list_instance_types(const Args&) { raise(PyExc_NotImplementedError, "k8s_list_instance_types"); }

}  // namespace nvx::cloud_machine
