// The entries of the connection tree: PresetConnection, the local-dataset and
// worker-file connections, and the four service connections of a Kubernetes
// region, in the module's class order.
#include "cloud_definitions.hpp"
#include "operations.hpp"

namespace nvx::cloud_spec {
namespace {

using namespace ops;

// The `__class__` cells of the classes whose constructors reach their base through super().
ClassCell LocalDatasetClass, WorkerFileClass, ModelsClass, WorkflowsClass, ExperimentClass, ObservabilityClass;

// --- PresetConnection ---------------------------------------------------------

NVX_DEF(preset_init, "None", (self), (uuid, "str"), (key, "str"), (region, "CloudRegion"),
        (conn_conf, "Optional[ConnConf]", nvx::none_value), (node_instance_id, "Optional[str]", nvx::none_value),
        (can_write, "", true), (editable, "bool", false), (ready, "bool", true), (owner_email, "str", "?@?.?")) {
    set(self, "uuid", uuid);
    set(self, "conn_conf", conn_conf);
    set(self, "key", key);
    set(self, "region", region);
    set(self, "node_instance_id", node_instance_id);
    set(self, "can_write", can_write);
    set(self, "editable", editable);
    set(self, "ready", ready);
    set(self, "owner_email", owner_email);
    // Both checks come after the attributes are set, because the second reads them back through
    // self. An object that fails here has its fields, but the exception keeps the constructor's
    // caller from getting it.
    check(!region.is_none(), "You must provide region for PresetConnection");
    // is_worker_node is a property that is False in this class and True in WorkerFileConnection,
    // so the rule binds only the subclass, though it is checked here in the shared constructor.
    check_that([&] { return !(truthy(get(self, "is_worker_node")) && get(self, "node_instance_id").is_none()); },
               "Worker Node Connections must have node_instance_id");
    return nb::none();
}

// Only None counts as absent: a configuration object that is false in a truth test still gives
// True.
NVX_DEF(has_conn_conf, "bool", (self)) { return boolean(!get(self, "conn_conf").is_none()); }

NVX_DEF(from_node, "'PresetConnection'", (node, "CloudMachine")) {
    // Each call makes a new WorkerFileConnConf with its defaults. A node of None is refused by the
    // constructor of WorkerFileConnection.
    return global("WorkerFileConnection")("conn_conf"_a = global("WorkerFileConnConf")(), "node"_a = node);
}

NVX_DEF(from_preset_conn_conf, "'PresetConnection'", (preset_conn_conf, "PresetConnectionConfiguration")) {
    nb::handle saved = preset_conn_conf;
    nb::object uuid = get(saved, "uuid");
    // The saved configuration goes through the factory first, so the entry holds what
    // create_or_get returns and not necessarily the object in the saved record.
    nb::object conn_conf = global("ConnConfFactory").attr("create_or_get")(get(saved, "conn_conf"));
    nb::object key = get(saved, "key");
    // A saved local or AWS connection names a region the available list does not hold.
    nb::object region = cloud::find_region(get(saved, "cloud"), get(saved, "region_name"));
    nb::object can_write = get(saved, "can_write");
    nb::object owner_email = get(saved, "owner_email");
    // Always a plain PresetConnection, whichever class the entry had when it was saved. ready and
    // node_instance_id are not given and take their defaults, True and None. Should the region be
    // None, the constructor's check raises the AssertionError.
    return global("PresetConnection")("uuid"_a = uuid, "conn_conf"_a = conn_conf, "key"_a = key, "region"_a = region,
                                      "can_write"_a = can_write, "editable"_a = true, "owner_email"_a = owner_email);
}

NVX_DEF(to_preset_conn_conf, "PresetConnectionConfiguration", (self)) {
    // Service connections are built without a configuration, so they stop here.
    check_that([&] { return !get(self, "conn_conf").is_none(); });
    nb::object region = get(self, "region");
    // Of the region only the cloud and the name are kept, the two values from_preset_conn_conf
    // needs to find it again. editable, ready and node_instance_id are not carried over: an entry
    // that was not editable comes back editable after a round trip.
    return global("PresetConnectionConfiguration")(
        "uuid"_a = get(self, "uuid"), "conn_conf"_a = get(self, "conn_conf"), "key"_a = get(self, "key"),
        "cloud"_a = get(region, "cloud"), "region_name"_a = get(region, "name"), "can_write"_a = get(self, "can_write"),
        "owner_email"_a = get(self, "owner_email"));
}

NVX_DEF(friendly_desc, "str", (self)) {
    // The whole key is used, slashes included: the key "team/sales" gives the region's long name
    // followed by " / team/sales".
    return (Text() << get(get(self, "region"), "long_name") << " / " << get(self, "key")).done();
}

NVX_DEF(conn_name, "str", (self)) {
    // The key "a/b/c" gives "c", and a key without a slash gives the whole key. A key that ends in
    // a slash gives an empty name, since split keeps the empty last part.
    nb::object pieces = get(self, "key").attr("split")("/");
    return pieces[nb::int_(-1)];
}

NVX_DEF(tree_path, "Optional[str]", (self)) {
    nb::object key = get(self, "key");
    nb::object name = get(self, "name");
    // Equal means the key has one part, so there is no path above it.
    if (eq(key, name)) return nb::none();
    // The key without its last part, once; it keeps its final "/".
    Py_ssize_t keep = PyObject_Length(key.ptr()) - PyObject_Length(name.ptr());
    // PyObject_Length reports a failure as -1 with an exception set. The difference of two lengths
    // cannot show that, so the exception state is asked instead.
    if (PyErr_Occurred()) throw nb::python_error();
    // For the key "a/b/c" the name is "c", keep is 5 - 1 = 4 and the result is "a/b/". Cutting by
    // length touches the end only, so for "x/x" the result is "x/", where replacing the name's
    // text could have hit the first part. Lengths and slices both count characters, so names
    // outside ASCII are cut correctly.
    return checked(PySequence_GetSlice(key.ptr(), 0, keep));
}

// --- LocalDatasetConnection, WorkerFileConnection --------------------------------

NVX_DEF(local_dataset_init, "None", (self), (conn_conf, "ConnConf")) {
    // The uuid is a constant, so this entry has the same one in every session, and two instances
    // cannot be told apart by it. can_write and editable keep the base defaults, True and False.
    super_init(LocalDatasetClass, self)("uuid"_a = "11111111-1111-1111-1111-111111111111", "key"_a = "Local Datasets",
                                        "region"_a = global("CloudRegions").attr("get_local_region")(),
                                        "conn_conf"_a = conn_conf);
    return nb::none();
}

NVX_DEF(worker_file_init, "None", (self), (conn_conf, "ConnConf"), (node, "CloudMachine")) {
    // Comes first because everything after it reads attributes of the node; a None would otherwise
    // end in an AttributeError there.
    check(!node.is_none(), "Node can not be None for a WorkerFileConnection");
    // The key and the ready flag are a snapshot of the machine now.
    nb::object ready = get(node, "ready");
    // A ready machine named "n1" gives the key "n1 Files"; one that is not ready gives "n1 - " and
    // the display title of its state. The state is read only in the second case.
    Text key;
    key << get(node, "name");
    if (truthy(ready)) key << " Files";
    else key << " - " << get(get(node, "state"), "display_title");
    // The base constructor runs its own checks on these values: is_worker_node is True for this
    // class, so a machine whose instance_id is None raises AssertionError.
    super_init(WorkerFileClass, self)("uuid"_a = get(node, "uuid"), "conn_conf"_a = conn_conf, "key"_a = key.done(),
                                      "region"_a = get(node, "region"), "node_instance_id"_a = get(node, "instance_id"),
                                      "can_write"_a = true, "ready"_a = ready);
    return nb::none();
}

// --- Service connections ----------------------------------------------------------

// The UUID text of the MD5 digest of the region's hash text and the kind's suffix.
nb::object service_uuid(nb::handle region, const char* suffix, nb::handle key) {
    // The text depends only on its inputs, so the same region and key give the same uuid in every
    // session. The suffix keeps the kinds apart: the key "main" ends the text in "-workflow-main"
    // for one and "-experiment-main" for another. Changing a suffix changes the uuid of every such
    // connection.
    Text text;
    text << get(region, "hash_text") << suffix;
    // Tests whether a handle was passed, not whether the key is empty. The models connection
    // passes a null handle, as its uuid depends on the region and the suffix alone.
    if (key) text << key;
    nb::object raw = text.done().attr("encode")("utf-8");
    nb::object digest = global("hashlib").attr("md5")(raw).attr("hexdigest")();
    // The 32 hex digits of the digest are exactly what UUID accepts; turning it back into text
    // gives the usual form with dashes.
    return str(global("UUID")(digest));
}

// No key and no trailing dash in the suffix: a region has one models connection, where the other
// three kinds may have one for each key.
NVX_DEF(models_uuid, "str", (region, "K8sRegion")) { return service_uuid(region, "-models", nb::handle()); }
NVX_DEF(workflow_uuid, "str", (region, "K8sRegion"), (key, "str")) { return service_uuid(region, "-workflow-", key); }
NVX_DEF(experiment_uuid, "str", (region, "K8sRegion"), (key, "str")) {
    return service_uuid(region, "-experiment-", key);
}
NVX_DEF(observability_uuid, "str", (region, "K8sRegion"), (key, "str")) {
    return service_uuid(region, "-observability-", key);
}

NVX_DEF(models_init, "None", (self), (region, "K8sRegion")) {
    // The uuid is made before the base constructor has set any attribute, which works because
    // _create_uuid is a static method and uses only its arguments. Being read from self, it can be
    // replaced in a subclass.
    nb::object uuid = self.attr("_create_uuid")(region);
    // No configuration is passed, so has_conn_conf is False and to_preset_conn_conf raises
    // AssertionError for this entry.
    super_init(ModelsClass, self)("uuid"_a = uuid, "key"_a = "Models", "region"_a = region);
    return nb::none();
}

// A service connection: its uuid from the region and key, then the service key and URL.
nb::object service_init(const ClassCell& cls, nb::handle self, nb::handle region, nb::handle key,
                        const char* service_key_field, nb::handle service_key, nb::handle url) {
    // Finds the static method of the instance's own class, which is how one helper gives each of
    // the three kinds its own suffix.
    nb::object uuid = self.attr("_create_uuid")(region, key);
    // The class cell must be that of the class whose constructor is running, since super() starts
    // its search after that class; with another cell the wrong constructor would be reached. The
    // service key and URL are set only after the base constructor has accepted the entry.
    super_init(cls, self)("uuid"_a = uuid, "key"_a = key, "region"_a = region);
    set(self, service_key_field, service_key);
    set(self, "url", url);
    return nb::none();
}
NVX_DEF(workflows_init, "None", (self), (region, "K8sRegion"), (key, "str"), (workflow_svc_key, "str"), (url, "str")) {
    // key is the name shown in the tree and part of the uuid; workflow_svc_key is stored beside it
    // and does not affect the uuid. The text given as field name becomes the attribute, so it must
    // match what readers of the class use.
    return service_init(WorkflowsClass, self, region, key, "workflow_svc_key", workflow_svc_key, url);
}
NVX_DEF(experiment_init, "None", (self), (region, "K8sRegion"), (key, "str"), (experiment_svc_key, "str"),
        (url, "str")) {
    // Differs from the workflow constructor in the class cell and the field name; the cell, the
    // field and the uuid suffix of one kind must be changed together.
    return service_init(ExperimentClass, self, region, key, "experiment_svc_key", experiment_svc_key, url);
}
NVX_DEF(observability_init, "None", (self), (region, "K8sRegion"), (key, "str"), (observability_svc_key, "str"),
        (url, "str")) {
    return service_init(ObservabilityClass, self, region, key, "observability_svc_key", observability_svc_key, url);
}

}  // namespace

// PresetConnection is bound first because the class statements after it look it up by name as
// their base.
void define_connections(nb::module_& m) {
    {
        ClassStatement c(m, "PresetConnection", {},
                         "An entry of the connection tree: a saved connection of a region (its uuid, key, region and\n"
                         "connection configuration, who owns it and whether it may be written).\n\n"
                         "Raises AssertionError without a region, or for a worker-file connection without\n"
                         "`node_instance_id`.");
        c.def("__init__", "preset_init"_def);
        c.def("has_conn_conf", Kind::property, "Whether the entry holds a connection configuration.");
        struct Kind_ {
            const char *name, *doc;
        };
        // One flag for each kind of entry. All are False on the base class, and each subclass
        // overrides the one that fits it, so code can ask an entry for its kind without testing
        // its class. A new kind needs a line here as well, or reading its flag on other entries
        // raises AttributeError.
        static const Kind_ kinds[] = {
            {"is_model_connection", "Whether the entry is the region's models connection."},
            {"is_workflow_connection", "Whether the entry is a workflow service connection."},
            {"is_experiment_connection", "Whether the entry is an experiment-tracking service connection."},
            {"is_observability_connection", "Whether the entry is an observability service connection."},
            {"is_worker_node", "Whether the entry is the files of a worker machine."},
            {"is_local_datasets", "Whether the entry is the local datasets."},
        };
        for (const Kind_& kind : kinds) c.def(kind.name, "always_false"_def, Kind::property, kind.doc);
        c.def("from_node", Kind::static_method, "Return the worker-file connection of the worker machine `node`.");
        c.def("from_preset_conn_conf", Kind::static_method,
              "Return the editable entry a saved PresetConnectionConfiguration describes (its region found\n"
              "by cloud and region name).");
        c.def("to_preset_conn_conf",
              "Return the entry as a PresetConnectionConfiguration, the form the settings file keeps.\n\n"
              "Raises AssertionError when the entry holds no connection configuration.");
        c.def("friendly_desc", Kind::property, "The region's long name and the key, as \"<region> / <key>\".");
        c.def("name", "conn_name"_def, Kind::property, "The last part of the key after its final \"/\".");
        c.def("tree_path", Kind::property,
              "The key without its name (keeping the final \"/\"), or None for a key of one part.");
        c.bind();
    }
    {
        ClassStatement c(m, "LocalDatasetConnection", {global("PresetConnection")},
                         "The local datasets entry (\"Local Datasets\" of the local region).");
        // Ties the cell to this class statement. local_dataset_init reaches its base through the
        // cell, so an instance can be made only once the class is bound.
        c.cell(LocalDatasetClass);
        c.def("__init__", "local_dataset_init"_def);
        c.def("is_local_datasets", "always_true"_def, Kind::property, "Always True.");
        c.bind();
    }
    {
        ClassStatement c(m, "WorkerFileConnection", {global("PresetConnection")},
                         "The files of a worker machine; its key and ready flag are those of the machine when made.\n\n"
                         "Raises AssertionError when `node` is None.");
        // The cell named here has to be the one worker_file_init passes to super_init.
        c.cell(WorkerFileClass);
        c.def("__init__", "worker_file_init"_def);
        c.def("is_worker_node", "always_true"_def, Kind::property, "Always True.");
        c.bind();
    }
    {
        ClassStatement c(m, "ModelsConnection", {global("PresetConnection")},
                         "The models entry of a Kubernetes region; its uuid derives from the region.");
        c.cell(ModelsClass);
        c.def("__init__", "models_init"_def);
        c.def("is_model_connection", "always_true"_def, Kind::property, "Always True.");
        c.def("_create_uuid", "models_uuid"_def, Kind::static_method);
        c.bind();
    }
    // The three service connections: the same frame, with the service's own key field.
    struct Service {
        // The parts in which the three service classes differ. The cell is a pointer because the
        // class statement has to fill the very object the constructor reads, not a copy of it.
        const char *cls, *kind, *doc;
        ClassCell* cell;
        DefName init, uuid;
    };
    // In each entry the cell, the constructor and the uuid function must belong to the same kind:
    // the constructor names its cell itself, and a mismatch would leave that cell without its
    // class.
    static const Service services[] = {
        {"WorkflowsConnection", "is_workflow_connection",
         "A workflow service of a Kubernetes region: its key, service key and URL; its uuid derives from\n"
         "the region and the key.",
         &WorkflowsClass, "workflows_init"_def, "workflow_uuid"_def},
        {"ExperimentConnection", "is_experiment_connection",
         "An experiment-tracking service of a Kubernetes region: its key, service key and URL; its uuid\n"
         "derives from the region and the key.",
         &ExperimentClass, "experiment_init"_def, "experiment_uuid"_def},
        {"ObservabilityConnection", "is_observability_connection",
         "An observability service of a Kubernetes region: its key, service key and URL; its uuid derives\n"
         "from the region and the key.",
         &ObservabilityClass, "observability_init"_def, "observability_uuid"_def},
    };
    // Binds the classes in table order. Each pass overrides one kind flag of PresetConnection and
    // supplies the _create_uuid that service_init calls with the region and the key.
    for (const Service& s : services) {
        ClassStatement c(m, s.cls, {global("PresetConnection")}, s.doc);
        c.cell(*s.cell);
        c.def("__init__", s.init);
        c.def(s.kind, "always_true"_def, Kind::property, "Always True.");
        c.def("_create_uuid", s.uuid, Kind::static_method);
        c.bind();
    }
}

}  // namespace nvx::cloud_spec
