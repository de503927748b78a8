// CloudManager: node managers and node lists, the pool of ready worker processes, the worker lifecycle.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// The locks are plain threading locks, taken with the 3 s time-out (LockGuard),
// each only while its map or list is read or written.
NVX_DEF(cm_init, "", (self)) {
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("cloud_settings_manager") = global("CloudSettingsManager")();
    self.attr("_node_manager_hashset") = nb::dict();
    self.attr("_node_manager_hashset_lock") = global("threading").attr("Lock")();
    self.attr("webs_gateway_pool") = nb::list();
    self.attr("webs_gateway_pool_lock") = global("threading").attr("Lock")();
    self.attr("logger") = global("logging").attr("getLogger")("CloudManager");
    self.attr("is_cloud_vendor_ready") = nb::bool_(false);
    return nb::none();
}

namespace {

nb::object none() { return nb::none(); }

bool is_instance(nb::handle o, const char* class_name) { return nvx::is_instance(o, global(class_name)); }

// The region's node manager as the other operations choose it: through the
// instance, so a subclass's choice is the one used.
nb::object manager_of(nb::handle self, nb::handle region) { return self.attr("_get_node_manager")(region); }
nb::object manager_with_auth(nb::handle self, nb::handle region, nb::handle auth) {
    return self.attr("_get_node_manager")(region, "auth"_a = auth);
}

}  // namespace

// --- node managers and node lists ---------------------------------------------------------------------------------

NVX_DEF(cm_get_node_list, "List[CloudMachine]", (self), (region, "CloudRegion")) {
    return manager_of(self, region).attr("get_node_list")();
}

// A local machine has no node list, so there is nothing to store its record in
// (a kill on it still reports the worker's answer); any other cloud goes to its
// region's node manager, and one without a manager keeps failing.
NVX_DEF(cm_set_node, "", (self), (node, "CloudMachine")) {
    nb::object region = node.attr("region");
    if (equals(region.attr("cloud"), nb::str("local"))) return none();
    manager_of(self, region).attr("set_node")(node);
    return none();
}

NVX_DEF(cm_get_node_manager, "NodeManager", (self), (region, "CloudRegion")) { return manager_of(self, region); }

NVX_DEF(cm_get_ready_node_next_in_line, "Optional[CloudMachine]", (self), (region, "CloudRegion")) {
    check(!region.is_none());
    return manager_of(self, region).attr("get_ready_node_next_in_line")();
}

NVX_DEF(cm_find_node_by_instance_id, "Optional[CloudMachine]", (self), (instance_id, "str"), (region, "CloudRegion")) {
    check(!region.is_none());
    return manager_of(self, region).attr("find_node_by_instance_id")(instance_id);
}

NVX_DEF(cm_find_node_by_uuid, "Optional[CloudMachine]", (self), (uuid, "str"), (region, "CloudRegion")) {
    return manager_of(self, region).attr("find_node_by_uuid")(uuid);
}

NVX_DEF(cm_refresh_node, "OPResult", (self), (node, "CloudMachine")) {
    return manager_of(self, node.attr("region")).attr("refresh_node")(node);
}

NVX_DEF(cm_refresh_node_list, "OPResult", (self), (region, "CloudRegion"),
        (auth, "Optional[CloudAuth]", nvx::none_value), (username, "Optional[str]", nvx::none_value)) {
    return self.attr("_get_node_manager")(region, "auth"_a = auth, "username"_a = username).attr("refresh_node_list")();
}

// Parameters: self, region, auth, username. No lock is held while a manager is
// made: the look-up and the store are separate, short critical sections.
NVX_DEF(cm_private_get_node_manager, "NodeManager", (self), (region, "CloudRegion"),
        (auth, "Optional[CloudAuth]", nvx::none_value), (username, "Optional[str]", nvx::none_value)) {
    nb::object cached = self.attr("_get_cached_node_manager")(region);
    if (!cached.is_none()) return cached;

    nb::object cloud = region.attr("cloud");
    nb::object manager;
    if (equals(cloud, nb::str("AWS"))) {
        if (auth.is_none() || username.is_none()) {
            nb::object account = self.attr("cloud_settings_manager").attr("get_cloud_settings")(region);
            if (!account.is_none()) {
                auth = account.attr("cloud_auth");
                username = account.attr("user_name");
            }
        }
        check_that([&] { return truthy(username); });
        check_that([&] { return is_instance(auth, "AWSCloudAuth"); });
        manager = global("AWSNodeManager")(region, "auth"_a = auth, "username"_a = username);
    } else if (equals(cloud, nb::str("k8s"))) {
        check_that([&] { return is_instance(region, "K8sRegion"); });
        manager = global("K8sNodeManager")(region);
    } else {
        raise_text(PyExc_NotImplementedError, (Text() << "Norvane AI Region " << cloud << " is not supported").done());
    }
    self.attr("_cache_node_manager")(region, manager);
    return manager;
}

// In stateless mode nothing is kept, so nothing is looked up either.
NVX_DEF(cm_private_get_cached_node_manager, "Optional[NodeManager]", (self), (region, "Optional[CloudRegion]")) {
    if (truthy(global("core_scope_glbl").attr("is_stateless")) || region.is_none()) return none();
    nb::object lock = self.attr("_node_manager_hashset_lock");
    LockGuard guard(lock);
    nb::object key = region.attr("hash_key");
    nb::object cache = self.attr("_node_manager_hashset");
    if (contains(cache, key)) return cache[key];
    return none();
}

NVX_DEF(cm_private_cache_node_manager, "", (self), (region, "CloudRegion"), (node_manager, "NodeManager")) {
    nb::object lock = self.attr("_node_manager_hashset_lock");
    LockGuard guard(lock);
    nb::object cache = self.attr("_node_manager_hashset");
    cache[region.attr("hash_key")] = node_manager;
    return none();
}

// --- pool of ready worker processes ---------------------------------------------------------------------------------
// The pool's lock is held only for the walk over the list; a take or a flush
// by worker replaces the list at the end, so a failed walk leaves it as it was.

NVX_DEF(cm_add_to_webs_gateway_pool, "", (self), (webs_gateway, "WebSocketClient")) {
    nb::object lock = self.attr("webs_gateway_pool_lock");
    LockGuard guard(lock);
    self.attr("webs_gateway_pool").attr("append")(webs_gateway);
    return none();
}

NVX_DEF(cm_get_from_webs_gateway_pool, "Optional[WebSocketClient]", (self), (node_uuid, "str")) {
    nb::object taken = none();
    {
        nb::object lock = self.attr("webs_gateway_pool_lock");
        LockGuard guard(lock);
        nb::list rest;
        for (nb::handle client : self.attr("webs_gateway_pool")) {
            if (taken.is_none() && equals(client.attr("node").attr("uuid"), node_uuid)) taken = nb::borrow(client);
            else rest.append(client);
        }
        if (!taken.is_none()) self.attr("webs_gateway_pool") = rest;
    }
    return taken;
}

NVX_DEF(cm_flush_webs_gateway_pool, "List[int]", (self), (node_uuid, "Optional[str]"), (flush_all, "bool", false)) {
    const bool everything = truthy(flush_all);
    if (node_uuid.is_none() && !everything)
        check(false, "If no node_uuid is provided flush_all=True must be explicitly set");
    nb::list process_ids;
    nb::object lock = self.attr("webs_gateway_pool_lock");
    LockGuard guard(lock);
    if (everything) {
        self.attr("webs_gateway_pool") = nb::list();
        return process_ids;
    }
    nb::list rest;
    for (nb::handle client : self.attr("webs_gateway_pool")) {
        if (equals(client.attr("node").attr("uuid"), node_uuid)) process_ids.append(client.attr("process_id"));
        else rest.append(client);
    }
    self.attr("webs_gateway_pool") = rest;
    return process_ids;
}

// --- worker lifecycle, key pairs, templates and sizes ---------------------------------------------------------------
// Forwards to the region's node manager; results and errors come back unchanged.

// Parameters: self, region, auth, instance_type_def, instance_config, username,
// wait_until_cloud_provider_ready, auto_shut_down_minutes, additional_params.
NVX_DEF(cm_launch_node, "Tuple[Optional[CloudMachine], OPResult]", (self), (region, "CloudRegion"),
        (auth, "Optional[CloudAuth]"), (instance_type_def, "CloudInstanceTypeDef"),
        (instance_config, "CloudInstanceConfig"), (username, "Optional[str]", nvx::none_value),
        (wait_until_cloud_provider_ready, "bool", false), (auto_shut_down_minutes, "Optional[int]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    return manager_of(self, region)
        .attr("launch_node")(
            "auth"_a = auth, "instance_type_def"_a = instance_type_def, "instance_config"_a = instance_config,
            "username"_a = username, "wait_until_cloud_provider_ready"_a = wait_until_cloud_provider_ready,
            "auto_shut_down_minutes"_a = auto_shut_down_minutes, "additional_params"_a = additional_params);
}

// A launch that the provider says would have succeeded is the success of the trial.
NVX_DEF(cm_try_launching_node, "OPResult", (self), (region, "CloudRegion"), (auth, "Optional[CloudAuth]"),
        (instance_type_def, "CloudInstanceTypeDef"), (instance_config, "CloudInstanceConfig"),
        (wait_until_cloud_provider_ready, "bool", false)) {
    nb::object launched =
        manager_of(self, region)
            .attr("launch_node")("auth"_a = auth, "instance_type_def"_a = instance_type_def,
                                 "instance_config"_a = instance_config, "username"_a = "dry_run", "dry_run"_a = true,
                                 "wait_until_cloud_provider_ready"_a = wait_until_cloud_provider_ready);
    auto [machine, result] = unpack<2>(launched);
    if (equals(result.attr("error_code"), global("OPResultErrorCode").attr("DRY_RUN_OPERATION"))) return success();
    return result;
}

NVX_DEF(cm_list_instances, "Tuple[Optional[List[CloudMachine]], OPResult]", (self), (region, "CloudRegion"),
        (auth, "Optional[CloudAuth]", nvx::none_value), (username, "Optional[str]", nvx::none_value)) {
    return self.attr("_get_node_manager")(region, "auth"_a = auth, "username"_a = username).attr("list_instances")();
}

// Start and stop mark the node once the provider call has returned.
NVX_DEF(cm_start_node, "", (self), (region, "CloudRegion"), (auth, "Optional[CloudAuth]"), (instance_id, "str"),
        (wait_until_cloud_provider_ready, "bool", false), (reboot, "bool", false)) {
    nb::object manager = manager_with_auth(self, region, auth);
    manager.attr("start_node")("instance_id"_a = instance_id,
                               "wait_until_cloud_provider_ready"_a = wait_until_cloud_provider_ready,
                               "reboot"_a = reboot);
    manager.attr("change_node_state")(instance_id, global("NodeState").attr("STARTING"));
    return none();
}

NVX_DEF(cm_stop_node, "", (self), (region, "CloudRegion"), (auth, "Optional[CloudAuth]"), (instance_id, "str")) {
    nb::object manager = manager_with_auth(self, region, auth);
    manager.attr("stop_node")("instance_id"_a = instance_id);
    manager.attr("change_node_state")(instance_id, global("NodeState").attr("STOPPING"));
    return none();
}

NVX_DEF(cm_terminate_node, "OPResult", (self), (region, "CloudRegion"), (auth, "Optional[CloudAuth]"),
        (instance_id, "str"), (stop_reason, "Optional[str]", nvx::none_value)) {
    nb::object manager = manager_with_auth(self, region, auth);
    nb::object result = manager.attr("terminate_node")("instance_id"_a = instance_id, "stop_reason"_a = stop_reason);
    if (truthy(result.attr("success")))
        manager.attr("change_node_state")(instance_id, global("NodeState").attr("SHUTTING_DOWN"));
    return result;
}

NVX_DEF(cm_create_key_pair, "Tuple[Optional[str], OPResult]", (self), (region, "CloudRegion"),
        (auth, "Optional[CloudAuth]"), (key_pair_name, "str"), (username, "Optional[str]")) {
    nb::object manager = self.attr("_get_node_manager")(region, "auth"_a = auth, "username"_a = username);
    check_that([&] { return is_instance(manager, "CloudKeyPairManager"); },
               "Creating key pair is only supported for Norvane AI regions");
    return manager.attr("create_key_pair")(key_pair_name, username);
}

NVX_DEF(cm_delete_key_pair, "", (self), (region, "CloudRegion"), (auth, "Optional[CloudAuth]"),
        (key_pair_name, "str")) {
    nb::object manager = manager_with_auth(self, region, auth);
    check_that([&] { return is_instance(manager, "CloudKeyPairManager"); },
               "Deleting key pair is only supported for Norvane AI regions");
    return manager.attr("delete_key_pair")(key_pair_name);
}

NVX_DEF(cm_list_current_instance_templates, "Tuple[List[InstanceTemplate], OPResult]", (self), (region, "CloudRegion"),
        (auth, "Optional[CloudAuth]", nvx::none_value), (is_public, "bool", true)) {
    return manager_with_auth(self, region, auth).attr("list_instance_templates")("is_public"_a = is_public);
}

NVX_DEF(cm_list_instance_types, "Tuple[List[CloudInstanceTypeDef], OPResult]", (self), (region, "CloudRegion")) {
    return manager_of(self, region).attr("list_instance_types")();
}

}  // namespace nvx::cloud_machine
