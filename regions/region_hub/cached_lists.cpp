// Region's time-cached lists: workers, the registry lists, add-ons, connections, worker sizes and images.
//
// Each list lives in two mangled fields (the list and its load time); a read
// reloads it when it was never loaded or is strictly older than its CoreSpec
// period (read at every test), through the region's own reload method, so a
// subclass or a patched reload takes part.
#include "region_hub.hpp"

#include <string>

namespace nvx::region_hub {

namespace {

nb::object period(const char* constant) { return global("CoreSpec").attr(constant); }

std::string last_loaded(const char* list) { return std::string(list) + "_last_loaded"; }

// Reloads `list` through self.<reload>() when it is stale.
void refresh_if_stale(nb::handle self, const char* list, const char* period_constant, const char* reload) {
    if (is_stale(field(self, last_loaded(list).c_str()), period(period_constant))) self.attr(reload)();
}

// The read of a list handed out as a copy: the cached list itself stays writable.
nb::object copied_list(nb::handle self, const char* list, const char* period_constant, const char* reload) {
    refresh_if_stale(self, list, period_constant, reload);
    return read_only_copy(field(self, list));
}

// The read of a list handed out as the cached list itself, sorted in place
// (NvxList sorts also when flagged) and flagged read-only.
nb::object sorted_list(nb::handle self, const char* list, const char* period_constant, const char* reload,
                       const char* sort_key, bool reverse) {
    refresh_if_stale(self, list, period_constant, reload);
    nb::object cached = field(self, list);
    if (reverse) cached.attr("sort")("key"_a = self.attr(sort_key), "reverse"_a = true);
    else cached.attr("sort")("key"_a = self.attr(sort_key));
    cached.attr("read_only") = nb::bool_(true);
    return cached;
}

nb::str failure_text(const char* prefix, nb::handle result) {
    return (Text() << prefix << formatted(result.attr("msgs"))).done();
}

// --- the registry lists: the time is renewed before the console is asked;
// a refusal is logged and the old list stays.
nb::object reload_registry_list(nb::handle self, const char* list, const char* debug_text, const char* source,
                                const char* failure) {
    Logger::of(self).debug(debug_text);
    set_field(self, last_loaded(list).c_str(), now());
    auto [items, result] = unpack<2>(self.attr("_console_client").attr(source)());
    if (truthy(result.attr("success"))) {
        nb::object fresh = global("NvxList")();
        fresh.attr("extend")(items);
        set_field(self, list, fresh);
    } else {
        Logger::of(self).error(failure_text(failure, result));
    }
    return nb::none();
}

// --- add-ons, sizes and images: a refusal raises ConnectionError; the new
// list and its time are stored only once the list is complete.
template <typename Make>
nb::object reload_complete_list(nb::handle self, const char* list, nb::handle pair, const char* failure, Make make) {
    auto [items, result] = unpack<2>(pair);
    if (!truthy(result.attr("success"))) raise_text(PyExc_ConnectionError, failure_text(failure, result));
    nb::object fresh = global("NvxList")();
    for (nb::handle item : items) {
        check_signals();
        fresh.attr("append")(make(item));
    }
    set_field(self, list, fresh);
    set_field(self, last_loaded(list).c_str(), now());
    return nb::none();
}

nb::object cloud_manager() { return import_attr("norvanecore.cloud_machine", "cloud_manager_glbl"); }

// int(order), or -1 when the image has no order or its order is no whole
// number (a text that is not one, 2.5, NaN, an object without __int__): one
// odd image must not make every read of the image list fail.
nb::object image_order_key(nb::handle order) {
    nb::object none_key = nb::int_(-1);
    if (order.is_none()) return none_key;
    nb::object whole;
    try {
        whole = checked(PyNumber_Long(order.ptr()));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))
            return none_key;
        throw;
    }
    // int() truncates 2.5 to 2; a text int() accepts is whole already.
    bool text = PyUnicode_Check(order.ptr()) || PyBytes_Check(order.ptr()) || PyByteArray_Check(order.ptr());
    if (!text && !equals(order, whole)) return none_key;
    return whole;
}

}  // namespace

// --- workers ---------------------------------------------------------------------

NVX_DEF(worker_list, "NvxList[Worker]", (self)) {
    return copied_list(self, "worker_list", "SDK_RELOAD_WORKERS_SEC", "reload_worker_list");
}

NVX_DEF(reload_worker_list, "", (self)) {
    Logger::of(self).debug("Refreshing workers...");
    nb::object fresh = global("NvxList")();
    auto [machines, result] = unpack<2>(self.attr("_console_client").attr("get_cloud_machines")());
    if (truthy(result.attr("error"))) raise_text(PyExc_ConnectionError, failure_text("List workers: ", result));
    if (truthy(machines)) {
        nb::object worker_type = global("Worker");
        for (nb::handle machine : machines) {
            check_signals();
            nb::object worker = worker_type(self);
            worker.attr("assign_node")(machine);
            fresh.attr("append")(worker);
        }
    }
    set_field(self, "worker_list", fresh);
    set_field(self, "worker_list_last_loaded", now());
    return nb::none();
}

// --- the registry lists ----------------------------------------------------------

NVX_DEF(model_prefix_list, "NvxList[ModelPrefix]", (self)) {
    return copied_list(self, "model_prefix_list", "SDK_RELOAD_MODEL_PREFIXES_SEC", "reload_model_prefix_list");
}
NVX_DEF(model_list, "NvxList[ModelMeta]", (self)) {
    return copied_list(self, "model_list", "SDK_RELOAD_MODEL_LIST_SEC", "reload_model_list");
}
NVX_DEF(app_list, "NvxList[AppMeta]", (self)) {
    return copied_list(self, "app_list", "SDK_RELOAD_APP_LIST_SEC", "reload_app_list");
}
NVX_DEF(app_prefix_list, "NvxList[AppPrefix]", (self)) {
    return copied_list(self, "app_prefix_list", "SDK_RELOAD_APP_PREFIXES_SEC", "reload_app_prefix_list");
}
NVX_DEF(model_deployment_list, "NvxList[ModelDeployment]", (self)) {
    return copied_list(self, "model_deployment_list", "SDK_RELOAD_MODEL_DEPLOYMENTS_SEC",
                       "reload_model_deployment_list");
}
NVX_DEF(app_deployment_setting_list, "NvxList[AppDeploymentSetting]", (self)) {
    return copied_list(self, "app_deployment_setting_list", "SDK_RELOAD_APP_DEPLOYMENT_SETTINGS_SEC",
                       "reload_app_deployment_setting_list");
}

NVX_DEF(reload_model_prefix_list, "", (self)) {
    return reload_registry_list(self, "model_prefix_list", "Reloading model prefixes...", "get_model_prefixes",
                                "Could not load model prefixes: ");
}
NVX_DEF(reload_model_list, "", (self)) {
    return reload_registry_list(self, "model_list", "Refreshing models.", "get_models", "Could not load models: ");
}
NVX_DEF(reload_app_list, "", (self)) {
    return reload_registry_list(self, "app_list", "Refreshing apps.", "get_apps", "Could not load apps: ");
}
NVX_DEF(reload_app_prefix_list, "", (self)) {
    return reload_registry_list(self, "app_prefix_list", "Refreshing app prefixes.", "get_app_prefixes",
                                "Could not load app prefixes: ");
}
NVX_DEF(reload_model_deployment_list, "", (self)) {
    return reload_registry_list(self, "model_deployment_list", "Reloading model deployments...",
                                "get_model_deployments", "Could not load model deployment list: ");
}
NVX_DEF(reload_app_deployment_setting_list, "", (self)) {
    return reload_registry_list(self, "app_deployment_setting_list", "Reloading app deployment settings...",
                                "get_app_deployment_settings", "Could not load app deployment setting list: ");
}

// --- add-ons -----------------------------------------------------------------------

NVX_DEF(addon_list, "NvxList[AddOn]", (self)) {
    return copied_list(self, "addon_list", "SDK_RELOAD_ADDONS_SEC", "reload_addon_list");
}

NVX_DEF(reload_addon_list, "", (self)) {
    Logger::of(self).debug("Refreshing Add-ons...");
    nb::object pair = self.attr("_console_client").attr("get_external_services")();
    nb::object addon_type = global("AddOn");
    return reload_complete_list(self, "addon_list", pair, "Could not load Add-ons: ", [&](nb::handle item) {
        return addon_type("external_service"_a = item, "region"_a = self);
    });
}

// --- connections ---------------------------------------------------------------------

NVX_DEF(conn_list_sort_key, "str", (conn, "Connection")) { return str(conn.attr("name")).attr("lower")(); }

NVX_DEF(connection_list, "NvxList[Connection]", (self)) {
    return sorted_list(self, "connection_list", "SDK_RELOAD_CONNECTIONS_SEC", "reload_connection_list",
                       "_Region__conn_list_sort_key", false);
}

NVX_DEF(reload_connection_list, "", (self)) {
    Logger::of(self).debug("Reloading connections...");
    // The time is taken first: a refused or failing load still counts as fresh.
    set_field(self, "connection_list_last_loaded", now());
    auto [items, result] = unpack<2>(self.attr("_console_client").attr("get_connections")());
    if (!truthy(result.attr("success"))) {
        // Logged, so a refusal is visible; the previous list stays.
        Logger::of(self).error(failure_text("Could not load connections: ", result));
        return nb::none();
    }
    set_field(self, "connection_list", global("NvxList")());
    nb::object connection_type = global("Connection");
    for (nb::handle item : items) {
        check_signals();
        // Appended to the list the field holds, so a failing record leaves those before it.
        field(self, "connection_list").attr("append")(connection_type(item));
    }
    return nb::none();
}

// --- worker sizes and images ------------------------------------------------------------

NVX_DEF(worker_size_list, "NvxList[WorkerSize]", (self)) {
    return copied_list(self, "worker_size_list", "SDK_RELOAD_WORKER_SIZE_SEC", "reload_worker_size_list");
}

NVX_DEF(reload_worker_size_list, "", (self)) {
    nb::object manager = cloud_manager();
    Logger::of(self).debug("Refreshing Worker Sizes...");
    nb::object pair = manager.attr("list_instance_types")(self.attr("get_k8s_region")());
    nb::object size_type = global("WorkerSize");
    return reload_complete_list(self, "worker_size_list", pair,
                                "Could not load Worker Sizes: ", [&](nb::handle item) { return size_type(item); });
}

NVX_DEF(worker_image_list_sort_key, "int", (worker_image, "WorkerImage")) {
    return image_order_key(worker_image.attr("order"));
}

NVX_DEF(worker_image_list, "NvxList[WorkerImage]", (self)) {
    return sorted_list(self, "worker_image_list", "SDK_RELOAD_WORKER_IMAGE_SEC", "reload_worker_image_list",
                       "_Region__worker_image_list_sort_key", true);
}

NVX_DEF(reload_worker_image_list, "", (self)) {
    nb::object manager = cloud_manager();
    Logger::of(self).debug("Refreshing Worker Images...");
    nb::object pair = manager.attr("list_current_instance_templates")(self.attr("get_k8s_region")());
    nb::object image_type = global("WorkerImage");
    return reload_complete_list(self, "worker_image_list", pair,
                                "Could not load Worker Images: ", [&](nb::handle item) { return image_type(item); });
}

}  // namespace nvx::region_hub
