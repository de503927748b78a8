// K8sNodeManager: the node manager of a Kubernetes region. Every provider
// operation is one call to the region's console gateway, whose result comes
// back unchanged; start and stop have no console request and do nothing.
#include "node_management.hpp"

namespace nvx::cloud_machine {

namespace {
nb::object console(nb::handle self) { return self.attr("console_client"); }
}  // namespace

NVX_DEF(k8s_init, "", (self), (region, "K8sRegion")) {
    K8sNodeManagerClass.super(self).attr("__init__")(region);
    self.attr("console_client") = global("K8sConsoleGateway")(region);
    return nb::none();
}

NVX_LAUNCH_NODE(k8s_launch_node) {
    // The console has no dry-run request: a dry run launches nothing and
    // answers as a provider that would allow the launch.
    if (truthy(dry_run))
        return pair(nb::none(),
                    global("OPResult")("error"_a = true,
                                       "error_code"_a = global("OPResultErrorCode").attr("DRY_RUN_OPERATION")));
    return console(self).attr("launch_node")(
        "instance_type_def"_a = instance_type_def, "instance_config"_a = instance_config,
        "auto_shut_down_minutes"_a = auto_shut_down_minutes, "additional_params"_a = additional_params);
}

NVX_DEF(k8s_list_instances, "Tuple[Optional[List[CloudMachine]], OPResult]", (self)) {
    return console(self).attr("get_cloud_machines")();
}

NVX_DEF(k8s_start_node, "", (self), (instance_id, "str"), (wait_until_cloud_provider_ready, "", false),
        (reboot, "", false)) {
    return nb::none();
}

NVX_DEF(k8s_stop_node, "", (self), (instance_id, "str")) { return nb::none(); }

NVX_DEF(k8s_terminate_node, "OPResult", (self), (instance_id, "str"), (stop_reason, "Optional[str]", nvx::none_value)) {
    return console(self).attr("terminate_node")("instance_id"_a = instance_id, "stop_reason"_a = stop_reason);
}

NVX_DEF(k8s_list_instance_templates, "Tuple[List[InstanceTemplate], OPResult]", (self), (is_public, "bool", true)) {
    return console(self).attr("list_instance_templates")();
}

NVX_DEF(k8s_list_instance_types, "Tuple[List[CloudInstanceTypeDef], OPResult]", (self)) {
    return console(self).attr("list_instance_types")();
}

}  // namespace nvx::cloud_machine
