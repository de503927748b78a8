// preset_conn: the preset connection providers (nothing in the package imports
// it). The module body binds the names the operations read, in the order of the
// imports, then makes the six classes in their order. local_store.cpp keeps the
// saved connections of AWS regions in the settings file, one process-wide
// nvx::TimedMutex around each read-change-write cycle; providers.cpp holds the
// base, the AWS provider and the factory; k8s_provider.cpp lists a region's
// connections in kind order, ready workers first by a stable sort, and leaves a
// refused kind out with a warning naming it.
#include "preset_conn.hpp"

namespace nvx::preset_conn {

nb::object failure(nb::handle msg, bool exc_info) {
    // The exc_info keyword is passed only when it is wanted; otherwise it is left out and the
    // default of OPResult applies. With it, the caller must still be inside its Handling when this
    // runs.
    if (exc_info) return global("OPResult")("error"_a = true, "msg"_a = msg, "exc_info"_a = true);
    return global("OPResult")("error"_a = true, "msg"_a = msg);
}

// None selects all kinds, and the enum member is then not looked up at all. With kind WN_FILE, the
// test for "WN_FILE" is true and the one for "DATA_CONNECTION" is false, so a listing can test its
// kinds one after another.
bool lists_kind(nb::handle kind, const char* member) {
    return kind.is_none() || equals(kind, global("PresetConnectionType").attr(member));
}

namespace {

// Which class an operation is made for: the marked operations of the base
// class do nothing.
enum class Provider { marked, k8s, local };

// The five operations every provider has, with one parameter list and one set
// of declared types for all of them.
NVX_DEF_TEMPLATE((Provider P), (P), get_conn_list_op, "List[PresetConnection]", (self),
                 (preset_conn_type, "Optional[PresetConnectionType]", nvx::none_value)) {
    // The choice is made at compile time, so an instantiation holds one call or none. For
    // Provider::marked the result is None, not an empty list, so a caller that reaches the base
    // operation gets nothing it can iterate.
    if constexpr (P == Provider::k8s) return k8s_get_conn_list(self, preset_conn_type);
    else if constexpr (P == Provider::local) return local_get_conn_list(self, preset_conn_type);
    else return nb::none();
}

// The defaults are declared here and not in the k8s and local bodies, which receive all their
// arguments filled in: without the last two, the connection has no folder and can_write is true.
NVX_DEF_TEMPLATE((Provider P), (P), create_op, "Tuple[Optional[str], OPResult]", (self), (name, "str"),
                 (conn_conf, "ConnConf"), (tree_path, "Optional[str]", nvx::none_value), (can_write, "", true)) {
    if constexpr (P == Provider::k8s) return k8s_create(self, name, conn_conf, tree_path, can_write);
    else if constexpr (P == Provider::local) return local_create(self, name, conn_conf, tree_path, can_write);
    else return nb::none();
}

// An update replaces and does not merge. With the local provider, leaving out tree_path files the
// connection under its bare name, and leaving out can_write sets it to true, whatever was saved
// before.
NVX_DEF_TEMPLATE((Provider P), (P), update_op, "OPResult", (self), (conn_uuid, "str"), (name, "str"),
                 (conn_conf, "ConnConf"), (tree_path, "Optional[str]", nvx::none_value), (can_write, "", true)) {
    if constexpr (P == Provider::k8s) return k8s_update(self, conn_uuid, name, conn_conf, tree_path, can_write);
    else if constexpr (P == Provider::local)
        return local_update(self, conn_uuid, name, conn_conf, tree_path, can_write);
    else return nb::none();
}

NVX_DEF_TEMPLATE((Provider P), (P), get_conn_op, "Tuple[Optional[PresetConnection], OPResult]", (self),
                 (conn_uuid, "str")) {
    if constexpr (P == Provider::k8s) return k8s_get_conn(self, conn_uuid);
    else if constexpr (P == Provider::local) return local_get_conn(self, conn_uuid);
    else return nb::none();
}

NVX_DEF_TEMPLATE((Provider P), (P), delete_conn_op, "OPResult", (self), (conn_uuid, "str")) {
    if constexpr (P == Provider::k8s) return k8s_delete_conn(self, conn_uuid);
    else if constexpr (P == Provider::local) return local_delete_conn(self, conn_uuid);
    else return nb::none();
}

// Attaches the operations under the same Python names in each of the three classes, so the derived
// classes override the base by name. A further operation needs a template above, a k8s and a local
// body, their declarations in preset_conn.hpp and one more def here.
template <Provider P>
void define_operations(ClassStatement& c) {
    // The Provider::marked instantiation alone gets Kind::abstract; the k8s and local ones are
    // plain functions.
    Kind kind = P == Provider::marked ? Kind::abstract : Kind::function;
    c.def("get_conn_list", get_conn_list_op<P>, kind,
          "Return the preset connections of the region: of every kind, or of ``preset_conn_type`` alone.")
        .def("create", create_op<P>, kind,
             "Save a new connection ``name`` (filed under ``tree_path``) with the configuration ``conn_conf``.\n"
             "\n"
             "``can_write`` allows writing data through it. Returns (new uuid or None, OPResult).")
        .def("update", update_op<P>, kind,
             "Replace the name, configuration, folder and ``can_write`` of the connection ``conn_uuid``;\n"
             "return an OPResult.")
        .def("get_conn", get_conn_op<P>, kind,
             "Return (PresetConnection or None, OPResult): the connection ``conn_uuid``.")
        .def("delete_conn", delete_conn_op<P>, kind, "Delete the connection ``conn_uuid``; return an OPResult.");
}

// The strings with the _def suffix are the names given to NVX_DEF in local_store.cpp, so a body
// renamed there has to be renamed here too.
void define_store(nb::module_& m) {
    ClassStatement c(m, "PresetConnectionLocalReaderWriter", {},
                     "The store of the connections saved in the local settings file, by region.\n"
                     "\n"
                     "PresetConnectionLocalReaderWriter() takes no arguments; failures raise.");
    c.def("__init__", "store_init"_def)
        .def("get_connections", "store_get_connections"_def, "Return the connections saved for ``region``.")
        .def("add_connection", "store_add_connection"_def,
             "Add ``preset_conn`` to the saved connections (no check for an existing uuid).")
        .def("update_connection", "store_update_connection"_def,
             "Replace the saved connection with the uuid of ``preset_conn``; nothing when none matches.")
        .def("delete_connection", "store_delete_connection"_def,
             "Delete the saved connection ``conn_uuid``; nothing when none matches.");
    c.bind();
}

// The base is looked up while the class is being made, so Enum must already be bound in the module
// when this runs.
void define_type(nb::module_& m) {
    ClassStatement c(m, "PresetConnectionType", {global("Enum")},
                     "The kinds of preset connection: data, worker file, model, workflow, experiment, observability.");
    const char* members[] = {"DATA_CONNECTION", "WN_FILE", "MODEL", "WORKFLOW", "EXPERIMENT", "OBSERVABILITY"};
    // The values follow the position in the array: DATA_CONNECTION is 1, WN_FILE is 2 and
    // OBSERVABILITY is 6. A name inserted in the middle shifts the values of those after it, so a
    // new kind belongs at the end if the existing numbers are to stay.
    long long value = 1;
    // The members are set before bind(), because Enum turns the attributes of the class body into
    // members at the moment the class is created.
    for (const char* member : members) c.attr(member, nb::int_(value++));
    c.bind();
}

// The base must be bound before the two derived classes, whose statements look up
// PresetConnectionProvider in the module for their list of bases. The braces end one
// ClassStatement before the next begins.
void define_providers(nb::module_& m) {
    {
        ClassStatement c(
            m, "PresetConnectionProvider", {},
            "The preset connections of a region: listing, saving, updating and deleting them.\n"
            "\n"
            "PresetConnectionProvider(region); get one for a region from PresetConnectionProviderFactory.");
        c.def("__init__", "provider_init"_def);
        define_operations<Provider::marked>(c);
        c.bind();
    }
    {
        ClassStatement c(m, "K8sPresetConnectionProvider", {global("PresetConnectionProvider")},
                         "The preset connections of a Kubernetes region, kept by its console.\n"
                         "\n"
                         "K8sPresetConnectionProvider(region).");
        // Ties k8s_provider_cell, which preset_conn.hpp declares for use across sources, to this
        // class. The other three classes made here have no cell.
        c.cell(k8s_provider_cell);
        c.def("__init__", "k8s_init"_def);
        define_operations<Provider::k8s>(c);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalSavedPresetConnectionProvider", {global("PresetConnectionProvider")},
                         "The preset connections saved in the local settings file for a region.\n"
                         "\n"
                         "LocalSavedPresetConnectionProvider(region).");
        // No __init__ is defined for this class, so provider_init runs by inheritance and sets
        // region, cloud_manager and conn_reader_writer, which the local operations read from self.
        define_operations<Provider::local>(c);
        c.bind();
    }
    {
        ClassStatement c(m, "PresetConnectionProviderFactory", {}, "Makes the preset connection provider of a region.");
        // Being static, the function takes the region alone, without self. Its Python name is also
        // the NVX_DEF name in providers.cpp, and no other reference to the body is given here, so
        // the two must stay the same.
        c.def("get_preset_conn_provider", Kind::static_method,
              "Return a new PresetConnectionProvider for ``region``, of the kind the region needs.");
        c.bind();
    }
}

}  // namespace

}  // namespace nvx::preset_conn

NVX_MODULE(preset_conn, m) {
    using namespace nvx::preset_conn;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    // The module object is bound, not uuid4 itself; local_create fetches the function from it at
    // each call.
    m.attr("uuid") = nvx::import_module("uuid");
    nvx::from_import(m, "abc", {"abstractmethod"});
    nvx::from_import(m, "enum", {"Enum"});
    nvx::from_import(m, "typing", {"Optional", "List", "Tuple", "cast"});
    nvx::from_import(m, "norvanecore.api_base", {"ConnConf"});
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"CloudRegion", "K8sRegion", "AWSRegion", "PresetConnection", "ModelsConnection",
                      "WorkflowsConnection", "ExperimentConnection", "ObservabilityConnection"});
    nvx::from_import(m, "norvanecore.cloud_machine", {"cloud_manager_glbl"});
    // first_with_uuid checks each saved entry it visits against this class before it compares the
    // uuid.
    nvx::from_import(m, "norvanecore.conf_model", {"PresetConnectionConfiguration"});
    // A store takes this object when it is constructed and keeps it, so binding another one here
    // later reaches only the stores made afterwards.
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult"});
    nvx::from_import(m, "norvanecore.k8s_console_gateway", {"K8sConsoleGateway"});
    // The providers need the store when one of them is constructed, not when their classes are
    // made, since provider_init looks the name up at call time.
    define_store(m);
    define_type(m);
    define_providers(m);
}
