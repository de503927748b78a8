// CloudManager: node managers and node lists, the pool of ready worker processes, the worker lifecycle.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// The locks are plain threading locks, taken with the 3 s time-out (LockGuard),
// each only while its map or list is read or written.
nb::object cm_init(const Args& a) {
    nb::handle self = a[0];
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

nb::object cm_get_node_list(const Args& a) { return manager_of(a[0], a[1]).attr("get_node_list")(); }

// A local machine has no node list, so there is nothing to store its record in
// (a kill on it still reports the worker's answer); any other cloud goes to its
// region's node manager, and one without a manager keeps failing.
nb::object cm_set_node(const Args& a) {
    nb::object region = a[1].attr("region");
    if (equals(region.attr("cloud"), nb::str("local"))) return none();
    manager_of(a[0], region).attr("set_node")(a[1]);
    return none();
}

nb::object cm_get_node_manager(const Args& a) { return manager_of(a[0], a[1]); }

nb::object cm_get_ready_node_next_in_line(const Args& a) {
    check(!a[1].is_none());
    return manager_of(a[0], a[1]).attr("get_ready_node_next_in_line")();
}

nb::object cm_find_node_by_instance_id(const Args& a) {
    check(!a[2].is_none());
    return manager_of(a[0], a[2]).attr("find_node_by_instance_id")(a[1]);
}

nb::object cm_find_node_by_uuid(const Args& a) { return manager_of(a[0], a[2]).attr("find_node_by_uuid")(a[1]); }

nb::object cm_refresh_node(const Args& a) { return manager_of(a[0], a[1].attr("region")).attr("refresh_node")(a[1]); }

nb::object cm_refresh_node_list(const Args& a) {
    return a[0].attr("_get_node_manager")(a[1], "auth"_a = a[2], "username"_a = a[3]).attr("refresh_node_list")();
}

// Parameters: self, region, auth, username. No lock is held while a manager is
// made: the look-up and the store are separate, short critical sections.
nb::object cm_private_get_node_manager(const Args& a) {
    nb::handle self = a[0], region = a[1];
    nb::object cached = self.attr("_get_cached_node_manager")(region);
    if (!cached.is_none()) return cached;

    nb::object cloud = region.attr("cloud");
    nb::object manager;
    if (equals(cloud, nb::str("AWS"))) {
        nb::object auth = nb::borrow(a[2]), username = nb::borrow(a[3]);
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
nb::object cm_private_get_cached_node_manager(const Args& a) {
    nb::handle self = a[0], region = a[1];
    if (truthy(global("core_scope_glbl").attr("is_stateless")) || region.is_none()) return none();
    nb::object lock = self.attr("_node_manager_hashset_lock");
    LockGuard guard(lock);
    nb::object key = region.attr("hash_key");
    nb::object cache = self.attr("_node_manager_hashset");
    if (contains(cache, key)) return cache[key];
    return none();
}

nb::object cm_private_cache_node_manager(const Args& a) {
    nb::handle self = a[0], region = a[1];
    nb::object lock = self.attr("_node_manager_hashset_lock");
    LockGuard guard(lock);
    nb::object cache = self.attr("_node_manager_hashset");
    cache[region.attr("hash_key")] = a[2];
    return none();
}

// --- pool of ready worker processes ---------------------------------------------------------------------------------
// The pool's lock is held only for the walk over the list; a take or a flush
// by worker replaces the list at the end, so a failed walk leaves it as it was.

nb::object cm_add_to_webs_gateway_pool(const Args& a) {
    nb::handle self = a[0];
    nb::object lock = self.attr("webs_gateway_pool_lock");
    LockGuard guard(lock);
    self.attr("webs_gateway_pool").attr("append")(a[1]);
    return none();
}

nb::object cm_get_from_webs_gateway_pool(const Args& a) {
    nb::handle self = a[0], node_uuid = a[1];
    nb::object taken = none();
    {
        nb::object lock = self.attr("webs_gateway_pool_lock");
        LockGuard guard(lock);
        nb::list rest;
        for (nb::handle client : self.attr("webs_gateway_pool")) {
            if (taken.is_none() && equals(client.attr("node").attr("uuid"), node_uuid))
                taken = nb::borrow(client);
            else
                rest.append(client);
        }
        if (!taken.is_none()) self.attr("webs_gateway_pool") = rest;
    }
    return taken;
}

nb::object cm_flush_webs_gateway_pool(const Args& a) {
    nb::handle self = a[0], node_uuid = a[1];
    bool flush_all = truthy(a[2]);
    if (node_uuid.is_none() && !flush_all) check(false, "If no node_uuid is provided flush_all=True must be explicitly set");
    nb::list process_ids;
    nb::object lock = self.attr("webs_gateway_pool_lock");
    LockGuard guard(lock);
    if (flush_all) {
        self.attr("webs_gateway_pool") = nb::list();
        return process_ids;
    }
    nb::list rest;
    for (nb::handle client : self.attr("webs_gateway_pool")) {
        if (equals(client.attr("node").attr("uuid"), node_uuid))
            process_ids.append(client.attr("process_id"));
        else
            rest.append(client);
    }
    self.attr("webs_gateway_pool") = rest;
    return process_ids;
}

// --- worker lifecycle, key pairs, templates and sizes ---------------------------------------------------------------
// Forwards to the region's node manager; results and errors come back unchanged.

// Parameters: self, region, auth, instance_type_def, instance_config, username,
// wait_until_cloud_provider_ready, auto_shut_down_minutes, additional_params.
nb::object cm_launch_node(const Args& a) {
    return manager_of(a[0], a[1]).attr("launch_node")(
        "auth"_a = a[2], "instance_type_def"_a = a[3], "instance_config"_a = a[4], "username"_a = a[5],
        "wait_until_cloud_provider_ready"_a = a[6], "auto_shut_down_minutes"_a = a[7], "additional_params"_a = a[8]);
}

// A launch that the provider says would have succeeded is the success of the trial.
nb::object cm_try_launching_node(const Args& a) {
    nb::object launched = manager_of(a[0], a[1]).attr("launch_node")(
        "auth"_a = a[2], "instance_type_def"_a = a[3], "instance_config"_a = a[4], "username"_a = "dry_run",
        "dry_run"_a = true, "wait_until_cloud_provider_ready"_a = a[5]);
    auto [machine, result] = unpack<2>(launched);
    if (equals(result.attr("error_code"), global("OPResultErrorCode").attr("DRY_RUN_OPERATION"))) return success();
    return result;
}

nb::object cm_list_instances(const Args& a) {
    return a[0].attr("_get_node_manager")(a[1], "auth"_a = a[2], "username"_a = a[3]).attr("list_instances")();
}

// Start and stop mark the node once the provider call has returned.
nb::object cm_start_node(const Args& a) {
    nb::object manager = manager_with_auth(a[0], a[1], a[2]);
    manager.attr("start_node")("instance_id"_a = a[3], "wait_until_cloud_provider_ready"_a = a[4], "reboot"_a = a[5]);
    manager.attr("change_node_state")(a[3], global("NodeState").attr("STARTING"));
    return none();
}

nb::object cm_stop_node(const Args& a) {
    nb::object manager = manager_with_auth(a[0], a[1], a[2]);
    manager.attr("stop_node")("instance_id"_a = a[3]);
    manager.attr("change_node_state")(a[3], global("NodeState").attr("STOPPING"));
    return none();
}

nb::object cm_terminate_node(const Args& a) {
    nb::object manager = manager_with_auth(a[0], a[1], a[2]);
    nb::object result = manager.attr("terminate_node")("instance_id"_a = a[3], "stop_reason"_a = a[4]);
    if (truthy(result.attr("success"))) manager.attr("change_node_state")(a[3], global("NodeState").attr("SHUTTING_DOWN"));
    return result;
}

nb::object cm_create_key_pair(const Args& a) {
    nb::object manager = a[0].attr("_get_node_manager")(a[1], "auth"_a = a[2], "username"_a = a[4]);
    check_that([&] { return is_instance(manager, "CloudKeyPairManager"); },
               "Creating key pair is only supported for Norvane AI regions");
    return manager.attr("create_key_pair")(a[3], a[4]);
}

nb::object cm_delete_key_pair(const Args& a) {
    nb::object manager = manager_with_auth(a[0], a[1], a[2]);
    check_that([&] { return is_instance(manager, "CloudKeyPairManager"); },
               "Deleting key pair is only supported for Norvane AI regions");
    return manager.attr("delete_key_pair")(a[3]);
}

nb::object cm_list_current_instance_templates(const Args& a) {
    return manager_with_auth(a[0], a[1], a[2]).attr("list_instance_templates")("is_public"_a = a[3]);
}

nb::object cm_list_instance_types(const Args& a) { return manager_of(a[0], a[1]).attr("list_instance_types")(); }

}  // namespace nvx::cloud_machine
