// Operations on a whole worker: start, stop and terminate through the cloud
// manager, and the worker-side service's restart and replication, sent over a
// process of the worker.
#include "api_hub.hpp"

namespace nvx::api_hub {

// Parameters: self, region, auth, instance_id, wait_until_cloud_provider_ready, reboot.
NVX_DEF(start_node, "", (self), (region, "CloudRegion"), (auth, "CloudAuth"), (instance_id, "str"),
        (wait_until_cloud_provider_ready, "", false), (reboot, "", false)) {
    Logger::of(self).debug(truthy(reboot) ? "reboot Worker operation started" : "start Worker operation started");
    self.attr("cloud_manager")
        .attr("start_node")("region"_a = region, "auth"_a = auth, "instance_id"_a = instance_id,
                            "wait_until_cloud_provider_ready"_a = wait_until_cloud_provider_ready, "reboot"_a = reboot);
    return nb::none();
}

// Parameters: self, region, auth, instance_id.
NVX_DEF(stop_node, "", (self), (region, "CloudRegion"), (auth, "CloudAuth"), (instance_id, "str")) {
    Logger::of(self).debug("Stopping Worker started");
    self.attr("cloud_manager").attr("stop_node")("region"_a = region, "auth"_a = auth, "instance_id"_a = instance_id);
    return nb::none();
}

// Parameters: self, region, auth, instance_id, stop_reason. Outside Kubernetes
// the worker must be in the client's list: its record names the credential
// folder that a successful AWS termination removes.
NVX_DEF(terminate_node, "OPResult", (self), (region, "CloudRegion"), (auth, "Optional[CloudAuth]"),
        (instance_id, "str"), (stop_reason, "Optional[str]", nvx::none_value)) {
    const Logger log = Logger::of(self);
    nb::object cloud_manager = self.attr("cloud_manager");
    log.debug((Text() << "Terminating Worker started instance_id = " << instance_id).done());
    nb::object node = nb::none();
    if (!truthy(region.attr("is_k8s"))) {
        node = cloud_manager.attr("find_node_by_instance_id")(instance_id, region);
        if (node.is_none()) {
            nb::str msg = (Text() << "Could not find Worker with instance " << instance_id << " to terminate").done();
            log.warning(msg);
            return global("OPResult")("warning"_a = true, "msg"_a = msg);
        }
    }
    nb::object result = cloud_manager.attr("terminate_node")(
        "region"_a = region, "auth"_a = auth, "instance_id"_a = instance_id, "stop_reason"_a = stop_reason);
    if (truthy(result.attr("success")) && truthy(region.attr("is_aws")) && !node.is_none())
        global("InstanceFilesManager")().attr("delete_instance_dir")(node.attr("uuid"));
    return result;
}

// Parameters: self, node, restart_reason_to_log.
NVX_DEF(restart_node_svc, "OPResult", (self), (node, "CloudMachine"),
        (restart_reason_to_log, "Optional[str]", nvx::none_value)) {
    auto [client, process_id, created] = unpack<3>(self.attr("create_process")(node));
    (void)process_id;
    (void)created;
    nb::object request = global("RestartNodeSvcRequest")("restart_reason_to_log"_a = restart_reason_to_log);
    check(!client.is_none());
    return client.attr("api_get_op_result")("request"_a = request);
}

// Parameters: self, source_node, target_node. The key-pair text goes into the
// request only; nothing here logs.
NVX_DEF(replicate_node, "OPResult", (self), (source_node, "CloudMachine"), (target_node, "CloudMachine")) {
    nb::handle source = source_node, target = target_node;
    nb::object pem = global("InstanceFilesManager")().attr("get_key_pair_pem_content")(source.attr("uuid"));
    if (pem.is_none())
        return global("OPResult")("error"_a = true,
                                  "msg"_a = "Unable to find source Worker pem data. Replication aborted.");
    nb::object request = global("ReplicateNodeRequest")("source_node_name"_a = source.attr("name"),
                                                        "source_node_dns"_a = source.attr("dns_address"),
                                                        "source_node_pem_data"_a = pem);
    auto [client, process_id, created] = unpack<3>(self.attr("create_process")(target));
    (void)client;
    (void)created;
    // A target that refused a new process still has process 0.
    if (process_id.is_none()) process_id = nb::int_(0);
    return self.attr("get_op_result")("request"_a = request, "node"_a = target, "process_id"_a = process_id);
}

}  // namespace nvx::api_hub
