// K8sNodeManager: the node manager of a Kubernetes region. Every provider
// operation is one call to the region's console gateway, whose result comes
// back unchanged; start and stop have no console request and do nothing.
#include "node_management.hpp"

namespace nvx::cloud_machine {

namespace {
nb::object console(nb::handle self) { return self.attr("console_client"); }
}  // namespace

nb::object k8s_init(const Args& a) {
    nb::handle self = a[0];
    K8sNodeManagerClass.super(self).attr("__init__")(a[1]);
    self.attr("console_client") = global("K8sConsoleGateway")(a[1]);
    return nb::none();
}

// (self, instance_type_def, instance_config, auth, username, dry_run,
//  wait_until_cloud_provider_ready, auto_shut_down_minutes, additional_params)
nb::object k8s_launch_node(const Args& a) {
    // The console has no dry-run request: a dry run launches nothing and
    // answers as a provider that would allow the launch.
    if (truthy(a[5]))
        return pair(nb::none(), global("OPResult")("error"_a = true,
                                                   "error_code"_a = global("OPResultErrorCode").attr("DRY_RUN_OPERATION")));
    return console(a[0]).attr("launch_node")("instance_type_def"_a = a[1], "instance_config"_a = a[2],
                                              "auto_shut_down_minutes"_a = a[7], "additional_params"_a = a[8]);
}

nb::object k8s_list_instances(const Args& a) { return console(a[0]).attr("get_cloud_machines")(); }

nb::object k8s_start_node(const Args&) { return nb::none(); }

nb::object k8s_stop_node(const Args&) { return nb::none(); }

nb::object k8s_terminate_node(const Args& a) {
    return console(a[0]).attr("terminate_node")("instance_id"_a = a[1], "stop_reason"_a = a[2]);
}

nb::object k8s_list_instance_templates(const Args& a) { return console(a[0]).attr("list_instance_templates")(); }

nb::object k8s_list_instance_types(const Args& a) { return console(a[0]).attr("list_instance_types")(); }

}  // namespace nvx::cloud_machine
