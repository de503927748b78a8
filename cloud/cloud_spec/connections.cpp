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

nb::object preset_init(const Args& a) {
    // Arguments arrive in the order of the parameter list in define_connections, not in the order
    // of the assignments here: a[1] is uuid, a[2] key, a[3] region, a[4] conn_conf. A parameter
    // inserted there shifts the numbers here.
    nb::handle self = a[0];
    set(self, "uuid", a[1]);
    set(self, "conn_conf", a[4]);
    set(self, "key", a[2]);
    set(self, "region", a[3]);
    set(self, "node_instance_id", a[5]);
    set(self, "can_write", a[6]);
    set(self, "editable", a[7]);
    set(self, "ready", a[8]);
    set(self, "owner_email", a[9]);
    check(!a[3].is_none(), "You must provide region for PresetConnection");
    // is_worker_node is false in the base class and true in WorkerFileConnection, so the rule
    // bites for that subclass. Both values are read through self, which is why the fields are
    // stored first.
    check_that([&] { return !(truthy(get(self, "is_worker_node")) && get(self, "node_instance_id").is_none()); },
               "Worker Node Connections must have node_instance_id");
    return nb::none();
}

// False for the service connections, whose constructors pass no conn_conf and so leave the default
// None.
nb::object has_conn_conf(const Args& a) { return boolean(!get(a[0], "conn_conf").is_none()); }
// Shared by the base class's kind properties; a subclass answers true by binding always_true under
// the name of its own kind.
nb::object always_false(const Args&) { return nb::bool_(false); }
nb::object always_true(const Args&) { return nb::bool_(true); }

nb::object from_node(const Args& a) {
    // Each call makes a new WorkerFileConnConf; the uuid, key, region and instance id are taken
    // from the node in worker_file_init.
    return global("WorkerFileConnection")("conn_conf"_a = global("WorkerFileConnConf")(), "node"_a = a[0]);
}

nb::object from_preset_conn_conf(const Args& a) {
    // Reverses to_preset_conn_conf. The node instance id and the ready flag are not part of the
    // saved form, so they take the constructor's defaults, None and true.
    nb::handle saved = a[0];
    nb::object uuid = get(saved, "uuid");
    nb::object conn_conf = global("ConnConfFactory").attr("create_or_get")(get(saved, "conn_conf"));
    nb::object key = get(saved, "key");
    // A saved local or AWS connection names a region the available list does not hold.
    nb::object region = cloud::find_region(get(saved, "cloud"), get(saved, "region_name"));
    nb::object can_write = get(saved, "can_write");
    nb::object owner_email = get(saved, "owner_email");
    // A connection read from a saved configuration is made editable, against the constructor's
    // default of false, which the local, worker-file and service connections keep.
    return global("PresetConnection")("uuid"_a = uuid, "conn_conf"_a = conn_conf, "key"_a = key, "region"_a = region,
                                 "can_write"_a = can_write, "editable"_a = true, "owner_email"_a = owner_email);
}

nb::object to_preset_conn_conf(const Args& a) {
    nb::handle self = a[0];
    // Service connections carry no conn_conf and fail here, so they have no saved form.
    check_that([&] { return !get(self, "conn_conf").is_none(); });
    // The region is saved as its cloud and name, the pair from_preset_conn_conf hands to
    // find_region to get the region back.
    nb::object region = get(self, "region");
    return global("PresetConnectionConfiguration")(
        "uuid"_a = get(self, "uuid"), "conn_conf"_a = get(self, "conn_conf"), "key"_a = get(self, "key"),
        "cloud"_a = get(region, "cloud"), "region_name"_a = get(region, "name"),
        "can_write"_a = get(self, "can_write"), "owner_email"_a = get(self, "owner_email"));
}

nb::object friendly_desc(const Args& a) {
    nb::handle self = a[0];
    return (Text() << get(get(self, "region"), "long_name") << " / " << get(self, "key")).done();
}

nb::object conn_name(const Args& a) {
    // The key is read as a path: "team/data" gives "data", a key without "/" is its own name, and
    // a key ending in "/" gives an empty name.
    nb::object pieces = get(a[0], "key").attr("split")("/");
    return pieces[nb::int_(-1)];
}

nb::object tree_path(const Args& a) {
    nb::object key = get(a[0], "key");
    nb::object name = get(a[0], "name");
    // Key and name are equal when the key holds no "/", and then there is no parent path to
    // return.
    if (eq(key, name)) return nb::none();
    // The key without its last part, once; it keeps its final "/".
    Py_ssize_t keep = PyObject_Length(key.ptr()) - PyObject_Length(name.ptr());
    // PyObject_Length returns -1 with an exception set on failure; one test after both calls
    // covers either of them.
    if (PyErr_Occurred()) throw nb::python_error();
    // For "team/a/data" the lengths are 11 and 4, so the first 7 characters stay: "team/a/".
    // Cutting by length also keeps "data/data" right, giving "data/", where removing the text
    // "data" would hit both parts.
    PyObject* path = PySequence_GetSlice(key.ptr(), 0, keep);
    if (!path) throw nb::python_error();
    // PySequence_GetSlice returns a new reference; steal takes it over, while borrow would add a
    // second one and leak the text.
    return nb::steal(path);
}

// --- LocalDatasetConnection, WorkerFileConnection --------------------------------

nb::object local_dataset_init(const Args& a) {
    // The uuid and key are constants, so this entry has the same identity each time it is made.
    // can_write, editable and ready keep the base constructor's defaults.
    super_init(LocalDatasetClass, a[0])("uuid"_a = "11111111-1111-1111-1111-111111111111", "key"_a = "Local Datasets",
                                        "region"_a = global("CloudRegions").attr("get_local_region")(),
                                        "conn_conf"_a = a[1]);
    return nb::none();
}

nb::object worker_file_init(const Args& a) {
    nb::handle self = a[0], node = a[2];
    // Comes before the first read of the node, so a None node gives this message and not an
    // attribute error.
    check(!node.is_none(), "Node can not be None for a WorkerFileConnection");
    // The key and the ready flag are a snapshot of the machine now.
    nb::object ready = get(node, "ready");
    // A ready node named "box" gives "box Files"; otherwise the state's title is added, as in "box
    // - Stopped" for a title of "Stopped". The flag was read once, so the key and the ready value
    // passed below agree even if the machine changes in between.
    Text key;
    key << get(node, "name");
    if (truthy(ready)) key << " Files";
    else key << " - " << get(get(node, "state"), "display_title");
    // The instance id is passed because the base constructor demands one of worker nodes; a node
    // whose instance_id is None fails there.
    super_init(WorkerFileClass, self)("uuid"_a = get(node, "uuid"), "conn_conf"_a = a[1], "key"_a = key.done(),
                                      "region"_a = get(node, "region"), "node_instance_id"_a = get(node, "instance_id"),
                                      "can_write"_a = true, "ready"_a = ready);
    return nb::none();
}

// --- Service connections ----------------------------------------------------------

// The UUID text of the MD5 digest of the region's hash text and the kind's suffix.
nb::object service_uuid(nb::handle region, const char* suffix, nb::handle key) {
    // The same region hash text and key give the same uuid, so a connection made again keeps its
    // identity. With the hash text "H", the key "main" and the suffix "-workflow-", the hashed
    // text is "H-workflow-main"; changing a suffix changes the uuids of that kind.
    Text text;
    text << get(region, "hash_text") << suffix;
    // Tests for a null handle, which models_uuid passes because its connection has a fixed key; it
    // does not test for None or an empty text.
    if (key) text << key;
    nb::object raw = text.done().attr("encode")("utf-8");
    // The digest is 32 hex digits, a form UUID accepts, and str gives it back as the hyphenated
    // 36-character text.
    nb::object digest = global("hashlib").attr("md5")(raw).attr("hexdigest")();
    return str(global("UUID")(digest));
}

// Bound as static methods, so a[0] is the region in these four functions and not self.
nb::object models_uuid(const Args& a) { return service_uuid(a[0], "-models", nb::handle()); }
nb::object workflow_uuid(const Args& a) { return service_uuid(a[0], "-workflow-", a[1]); }
nb::object experiment_uuid(const Args& a) { return service_uuid(a[0], "-experiment-", a[1]); }
nb::object observability_uuid(const Args& a) { return service_uuid(a[0], "-observability-", a[1]); }

nb::object models_init(const Args& a) {
    nb::handle self = a[0];
    // Runs before the base constructor, on an object with no fields yet; this works because
    // _create_uuid is static and reads nothing from self.
    nb::object uuid = self.attr("_create_uuid")(a[1]);
    super_init(ModelsClass, self)("uuid"_a = uuid, "key"_a = "Models", "region"_a = a[1]);
    return nb::none();
}

// A service connection: its uuid from the region and key, then the service key and URL.
nb::object service_init(const ClassCell& cls, const Args& a, const char* service_key_field) {
    // Expects the arguments self, region, key, service key and url, the order in which
    // define_connections declares them for the three classes.
    nb::handle self = a[0];
    nb::object uuid = self.attr("_create_uuid")(a[1], a[2]);
    // super_init needs the cell of the class that owns the constructor, hence the cls parameter:
    // the type of self would be the wrong starting point in a further subclass.
    super_init(cls, self)("uuid"_a = uuid, "key"_a = a[2], "region"_a = a[1]);
    set(self, service_key_field, a[3]);
    set(self, "url", a[4]);
    return nb::none();
}
nb::object workflows_init(const Args& a) { return service_init(WorkflowsClass, a, "workflow_svc_key"); }
nb::object experiment_init(const Args& a) { return service_init(ExperimentClass, a, "experiment_svc_key"); }
nb::object observability_init(const Args& a) {
    return service_init(ObservabilityClass, a, "observability_svc_key");
}

}  // namespace

// PresetConnection has to be bound first, because the other classes fetch it by name with global()
// as their base.
void define_connections(nb::module_& m) {
    nb::handle none = Py_None, yes = Py_True, no = Py_False;
    auto property = [](ClassStatement& c, const char* name, const char* type, Body body) {
        c.def(name, {req("self")}, {{"return", type}}, body, Kind::property);
    };
    {
        ClassStatement c(m, "PresetConnection");
        c.def("__init__",
              {req("self"), req("uuid"), req("key"), req("region"), opt("conn_conf", none), opt("node_instance_id", none),
               opt("can_write", yes), opt("editable", no), opt("ready", yes), opt_text("owner_email", "?@?.?")},
              {{"uuid", "str"}, {"key", "str"}, {"region", "CloudRegion"}, {"conn_conf", "Optional[ConnConf]"},
               {"node_instance_id", "Optional[str]"}, {"editable", "bool"}, {"ready", "bool"}, {"owner_email", "str"},
               {"return", "None"}},
              &preset_init);
        property(c, "has_conn_conf", "bool", &has_conn_conf);
        for (const char* kind : {"is_model_connection", "is_workflow_connection", "is_experiment_connection",
                                 "is_observability_connection", "is_worker_node", "is_local_datasets"})
            property(c, kind, "bool", &always_false);
        c.def("from_node", {req("node")}, {{"node", "CloudMachine"}, {"return", "'PresetConnection'"}}, &from_node,
              Kind::static_method);
        c.def("from_preset_conn_conf", {req("preset_conn_conf")},
              {{"preset_conn_conf", "PresetConnectionConfiguration"}, {"return", "'PresetConnection'"}},
              &from_preset_conn_conf, Kind::static_method);
        c.def("to_preset_conn_conf", {req("self")}, {{"return", "PresetConnectionConfiguration"}},
              &to_preset_conn_conf);
        property(c, "friendly_desc", "str", &friendly_desc);
        property(c, "name", "str", &conn_name);
        property(c, "tree_path", "Optional[str]", &tree_path);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalDatasetConnection", {global("PresetConnection")});
        // Ties the class to the cell that local_dataset_init hands to super_init; without this the
        // constructor could not find its base. The other subclasses do the same with their own
        // cells.
        c.cell(LocalDatasetClass);
        c.def("__init__", {req("self"), req("conn_conf")}, {{"conn_conf", "ConnConf"}, {"return", "None"}},
              &local_dataset_init);
        property(c, "is_local_datasets", "bool", &always_true);
        c.bind();
    }
    {
        ClassStatement c(m, "WorkerFileConnection", {global("PresetConnection")});
        c.cell(WorkerFileClass);
        c.def("__init__", {req("self"), req("conn_conf"), req("node")},
              {{"conn_conf", "ConnConf"}, {"node", "CloudMachine"}, {"return", "None"}}, &worker_file_init);
        property(c, "is_worker_node", "bool", &always_true);
        c.bind();
    }
    {
        ClassStatement c(m, "ModelsConnection", {global("PresetConnection")});
        c.cell(ModelsClass);
        c.def("__init__", {req("self"), req("region")}, {{"region", "K8sRegion"}, {"return", "None"}}, &models_init);
        property(c, "is_model_connection", "bool", &always_true);
        c.def("_create_uuid", {req("region")}, {{"region", "K8sRegion"}, {"return", "str"}}, &models_uuid,
              Kind::static_method);
        c.bind();
    }
    // The three service connections: the same frame, with the service's own key field.
    struct Service { const char *cls, *field, *kind; ClassCell* cell; Body init, uuid; };
    // `field` names the constructor's parameter, and the init function gives service_init the same
    // text as the attribute name, so the two have to be changed together. Another service of this
    // shape needs a row here, a ClassCell and its own init and uuid functions.
    static const Service services[] = {
        {"WorkflowsConnection", "workflow_svc_key", "is_workflow_connection", &WorkflowsClass, &workflows_init,
         &workflow_uuid},
        {"ExperimentConnection", "experiment_svc_key", "is_experiment_connection", &ExperimentClass, &experiment_init,
         &experiment_uuid},
        {"ObservabilityConnection", "observability_svc_key", "is_observability_connection", &ObservabilityClass,
         &observability_init, &observability_uuid},
    };
    for (const Service& s : services) {
        ClassStatement c(m, s.cls, {global("PresetConnection")});
        c.cell(*s.cell);
        c.def("__init__", {req("self"), req("region"), req("key"), req(s.field), req("url")},
              {{"region", "K8sRegion"}, {"key", "str"}, {s.field, "str"}, {"url", "str"}, {"return", "None"}}, s.init);
        property(c, s.kind, "bool", &always_true);
        // Takes the key as well as the region, unlike the version in ModelsConnection, so one
        // region can hold several connections of a kind with different uuids.
        c.def("_create_uuid", {req("region"), req("key")}, {{"region", "K8sRegion"}, {"key", "str"}, {"return", "str"}},
              s.uuid, Kind::static_method);
        c.bind();
    }
}

}  // namespace nvx::cloud_spec
