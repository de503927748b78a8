// The module body: the names the operations read, bound in the order of the
// imports, then the six classes in their order.
#include "preset_conn.hpp"

namespace nvx::preset_conn {

nb::handle Module;


nb::object failure(nb::handle msg, bool exc_info) {
    if (exc_info) return global("OPResult")("error"_a = true, "msg"_a = msg, "exc_info"_a = true);
    return global("OPResult")("error"_a = true, "msg"_a = msg);
}

bool lists_kind(nb::handle kind, const char* member) {
    return kind.is_none() || equals(kind, global("PresetConnectionType").attr(member));
}

namespace {

struct Bodies {
    Body get_conn_list, create, update, get_conn, delete_conn;
};

// The five operations every provider has, with one parameter list and one set
// of declared types for all of them.
void define_operations(ClassStatement& c, const Bodies& b, Kind kind) {
    nb::handle yes = Py_True;
    c.def("get_conn_list", {req("self"), opt_none("preset_conn_type")},
          {{"preset_conn_type", "Optional[PresetConnectionType]"}, {"return", "List[PresetConnection]"}},
          b.get_conn_list, kind)
        .def("create", {req("self"), req("name"), req("conn_conf"), opt_none("tree_path"), opt("can_write", yes)},
             {{"name", "str"}, {"conn_conf", "ConnConf"}, {"tree_path", "Optional[str]"},
              {"return", "Tuple[Optional[str], OPResult]"}},
             b.create, kind)
        .def("update",
             {req("self"), req("conn_uuid"), req("name"), req("conn_conf"), opt_none("tree_path"), opt("can_write", yes)},
             {{"conn_uuid", "str"}, {"name", "str"}, {"conn_conf", "ConnConf"}, {"tree_path", "Optional[str]"},
              {"return", "OPResult"}},
             b.update, kind)
        .def("get_conn", {req("self"), req("conn_uuid")},
             {{"conn_uuid", "str"}, {"return", "Tuple[Optional[PresetConnection], OPResult]"}}, b.get_conn, kind)
        .def("delete_conn", {req("self"), req("conn_uuid")}, {{"conn_uuid", "str"}, {"return", "OPResult"}},
             b.delete_conn, kind);
}

void define_store(nb::module_& m) {
    ClassStatement c(m, "PresetConnectionLocalReaderWriter");
    c.def("__init__", {req("self")}, {}, &store_init)
        .def("get_connections", {req("self"), req("region")},
             {{"region", "CloudRegion"}, {"return", "List[PresetConnection]"}}, &store_get_connections)
        .def("add_connection", {req("self"), req("preset_conn")},
             {{"preset_conn", "Optional[PresetConnection]"}, {"return", "None"}}, &store_add_connection)
        .def("update_connection", {req("self"), req("preset_conn")},
             {{"preset_conn", "Optional[PresetConnection]"}, {"return", "None"}}, &store_update_connection)
        .def("delete_connection", {req("self"), req("conn_uuid")}, {{"conn_uuid", "str"}, {"return", "None"}},
             &store_delete_connection);
    c.bind();
}

void define_type(nb::module_& m) {
    ClassStatement c(m, "PresetConnectionType", {global("Enum")});
    const char* members[] = {"DATA_CONNECTION", "WN_FILE", "MODEL", "WORKFLOW", "EXPERIMENT", "OBSERVABILITY"};
    long long value = 1;
    for (const char* member : members) c.attr(member, nb::int_(value++));
    c.bind();
}

void define_providers(nb::module_& m) {
    {
        ClassStatement c(m, "PresetConnectionProvider");
        c.def("__init__", {req("self"), req("region")}, {{"region", "CloudRegion"}}, &provider_init);
        Body nothing = &provider_nothing;
        define_operations(c, {nothing, nothing, nothing, nothing, nothing}, Kind::abstract);
        c.bind();
    }
    {
        ClassStatement c(m, "K8sPresetConnectionProvider", {global("PresetConnectionProvider")});
        c.cell(k8s_provider_cell);
        c.def("__init__", {req("self"), req("region")}, {{"region", "K8sRegion"}}, &k8s_init);
        define_operations(c, {&k8s_get_conn_list, &k8s_create, &k8s_update, &k8s_get_conn, &k8s_delete_conn},
                          Kind::function);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalSavedPresetConnectionProvider", {global("PresetConnectionProvider")});
        define_operations(c, {&local_get_conn_list, &local_create, &local_update, &local_get_conn, &local_delete_conn},
                          Kind::function);
        c.bind();
    }
    {
        ClassStatement c(m, "PresetConnectionProviderFactory");
        c.def("get_preset_conn_provider", {req("region")},
              {{"region", "CloudRegion"}, {"return", "PresetConnectionProvider"}}, &get_preset_conn_provider,
              Kind::static_method);
        c.bind();
    }
}

}  // namespace

}  // namespace nvx::preset_conn

NVX_MODULE(preset_conn, m) {
    using namespace nvx::preset_conn;
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("uuid") = nvx::import_module("uuid");
    nvx::from_import(m, "abc", {"abstractmethod"});
    nvx::from_import(m, "enum", {"Enum"});
    nvx::from_import(m, "typing", {"Optional", "List", "Tuple", "cast"});
    nvx::from_import(m, "norvanecore.api_base", {"ConnConf"});
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"CloudRegion", "K8sRegion", "AWSRegion", "PresetConnection", "ModelsConnection",
                      "WorkflowsConnection", "ExperimentConnection", "ObservabilityConnection"});
    nvx::from_import(m, "norvanecore.cloud_machine", {"cloud_manager_glbl"});
    nvx::from_import(m, "norvanecore.conf_model", {"PresetConnectionConfiguration"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult"});
    nvx::from_import(m, "norvanecore.k8s_console_gateway", {"K8sConsoleGateway"});
    define_store(m);
    define_type(m);
    define_providers(m);
}
