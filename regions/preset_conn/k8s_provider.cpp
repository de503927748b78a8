// K8sPresetConnectionProvider: a Kubernetes region's preset connections, from
// node management, the region itself and its console service; nothing kept.
#include "preset_conn.hpp"

namespace nvx::preset_conn {

// Lets k8s_init reach the base class's __init__, as super() would in a Python class body. It must
// hold the class before the first instance is made.
ClassCell k8s_provider_cell;

namespace {

// Looked up on the instance at each use; k8s_init is what sets it.
nb::object client(nb::handle self) { return self.attr("_client"); }

// A refused console answer adds nothing to the listing; the warning says which
// kind is missing and why, so an empty kind can be told from a refused one.
void warn_refused(nb::handle self, const char* what, nb::handle outcome) {
    nb::str msg = (Text() << "Could not list " << what << ": " << outcome.attr("msgs")).done();
    Logger::of(self).warning(msg);
}

// What differs between the kinds of console service. list_services holds the shared steps, so
// another kind that answers in the same way needs just a new row.
struct ServiceKind {
    const char* member;   // PresetConnectionType member
    const char* request;  // the gateway's listing
    const char* record;   // the connection class
    const char* prefix;   // the key's folder
    const char* field;    // the connection's service-key keyword
    const char* what;     // the kind as the refusal names it
};

// The order of the rows is the order in which the kinds appear in the listing.
constexpr ServiceKind service_kinds[] = {
    {"WORKFLOW", "get_workflow_services", "WorkflowsConnection", "Workflow Services/", "workflow_svc_key",
     "workflow services"},
    {"EXPERIMENT", "get_experiment_services", "ExperimentConnection", "Experiment Services/", "experiment_svc_key",
     "experiment services"},
    {"OBSERVABILITY", "get_observability_services", "ObservabilityConnection", "Observability Services/",
     "observability_svc_key", "observability services"},
};

// Appends to the caller's list. A refused answer returns before anything is added, so entries of
// other kinds stay and the listing goes on.
void list_services(nb::handle self, const ServiceKind& kind, nb::list& result) {
    auto [services, outcome] = unpack<2>(client(self).attr(kind.request)());
    if (!truthy(outcome.attr("success"))) {
        warn_refused(self, kind.what, outcome);
        return;
    }
    nb::object record = global(kind.record);
    nb::object region = self.attr("region");
    for (nb::handle service : services) {
        // Gives a pending interrupt the chance to end a long listing.
        check_signals();
        nb::object url = service.attr("url");
        // A service without a URL is not skipped: the check fails and the error leaves
        // k8s_get_conn_list, with no partial list returned.
        check_that([&] { return truthy(url); });
        // A workflow service named "etl" gets the key "Workflow Services/etl".
        nb::str conn_key = (Text() << kind.prefix << formatted(service.attr("name"))).done();
        nb::dict keywords;
        keywords["region"] = region;
        keywords["key"] = conn_key;
        // The keyword's name comes from the row, which is why the arguments are gathered in a dict
        // and passed through PyObject_Call.
        keywords[kind.field] = service.attr("key");
        keywords["url"] = url;
        result.append(checked(PyObject_Call(record.ptr(), nb::tuple().ptr(), keywords.ptr())));
    }
}

}  // namespace

// The base class is initialised first, before the region's type is checked. A region of another
// type fails at that check, so no gateway is made for it.
NVX_DEF(k8s_init, "", (self), (region, "K8sRegion")) {
    k8s_provider_cell.super(self).attr("__init__")(region);
    nb::object k8s_region = global("K8sRegion");
    check_that([&] { return is_instance(region, k8s_region); });
    self.attr("region") = global("cast")(k8s_region, region);
    self.attr("_client") = global("K8sConsoleGateway")(region);
    return nb::none();
}

// Builds a new list at each call, in a fixed order: machines, models, the console services, data
// connections. lists_kind decides for each part whether it is asked for, and parts not asked for
// make no request.
nb::object k8s_get_conn_list(nb::handle self, nb::handle kind) {
    nb::list result;
    if (lists_kind(kind, "WN_FILE")) {
        // sort() works in place, so it reorders the very list that get_node_list returned.
        nb::object machines = self.attr("cloud_manager").attr("get_node_list")(self.attr("region"));
        // Ready machines first; a stable sort keeps node management's order otherwise.
        machines.attr("sort")("key"_a = import_attr("operator", "attrgetter")("ready"), "reverse"_a = true);
        // reverse=True keeps equal items in their original order. Machines a, b, c, d of which b
        // and d are ready come out as b, d, a, c.
        nb::object from_node = global("PresetConnection").attr("from_node");
        for (nb::handle machine : machines) {
            check_signals();
            result.append(from_node(machine));
        }
    }
    if (lists_kind(kind, "MODEL")) result.append(global("ModelsConnection")(self.attr("region")));
    for (const ServiceKind& service : service_kinds)
        if (lists_kind(kind, service.member)) list_services(self, service, result);
    if (lists_kind(kind, "DATA_CONNECTION")) {
        // The gateway's connections go into the result as they come, unlike the services, which
        // are wrapped in a record with a key.
        auto [connections, outcome] = unpack<2>(client(self).attr("get_connections")());
        if (truthy(outcome.attr("success"))) {
            for (nb::handle conn : connections) {
                check_signals();
                result.append(conn);
            }
        } else {
            // As with the services, a refusal is logged and the parts already listed are still
            // returned.
            warn_refused(self, "data connections", outcome);
        }
    }
    return result;
}

// Hands the gateway's answer back unchanged, and errors go on to the caller; the update, lookup
// and delete below do the same.
nb::object k8s_create(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                      nb::handle can_write) {
    return client(self).attr("create_connection")("name"_a = name, "conn_conf"_a = conn_conf, "tree_path"_a = tree_path,
                                                  "can_write"_a = can_write);
}

// conn_uuid names the connection to change, and the other values are passed on as given, with no
// merging with the present ones here.
nb::object k8s_update(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                      nb::handle tree_path, nb::handle can_write) {
    return client(self).attr("update_connection")("conn_uuid"_a = conn_uuid, "name"_a = name, "conn_conf"_a = conn_conf,
                                                  "tree_path"_a = tree_path, "can_write"_a = can_write);
}

// Asks the gateway at each call, so a change made elsewhere is not hidden by a copy held here.
nb::object k8s_get_conn(nb::handle self, nb::handle conn_uuid) {
    return client(self).attr("get_connection_by_uuid")(conn_uuid);
}

nb::object k8s_delete_conn(nb::handle self, nb::handle conn_uuid) {
    return client(self).attr("delete_connection")(conn_uuid);
}

}  // namespace nvx::preset_conn
