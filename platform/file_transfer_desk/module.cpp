// file_transfer_desk: the transfer request with its derived kind, the two
// enumerations, the manager that chooses and runs a route, and its factory.
// The body imports what the operations read (the route classes among them,
// read at call time), then makes the five classes in order. Loading starts
// nothing. The bodies live in transfer_request.cpp and transfer_manager.cpp.
#include "file_transfer_desk.hpp"

namespace nvx::file_transfer_desk {

nb::handle Module;

namespace {

// A plain enumeration numbered from 1: a member equals only itself.
void define_int_enum(nb::module_& m, const char* name, std::initializer_list<const char*> members) {
    std::vector<EnumBuilder::Member> numbered;
    long long value = 1;
    for (const char* member : members) numbered.push_back({member, nb::int_(value++)});
    EnumBuilder(m, name, EnumBase::plain, numbered);
}

void define_request(nb::module_& m) {
    ClassStatement c(m, "FileTransferDef");
    c.def("__init__",
          {req("self"), req("source_conn_conf"), req("source_node"), req("target_conn_conf"), req("target_node"),
           req("source_path_list"), req("target_dir_path"), opt_none("source_path_to_cut"),
           opt("skip_unmodified_files", nb::bool_(true))},
          {{"source_conn_conf", "ConnConf"},
           {"source_node", "Optional[CloudMachine]"},
           {"target_conn_conf", "ConnConf"},
           {"target_node", "Optional[CloudMachine]"},
           {"source_path_list", "List[str]"},
           {"target_dir_path", "str"},
           {"source_path_to_cut", "Optional[str]"},
           {"skip_unmodified_files", "bool"}},
          &def_init)
        .def("source_text", {req("self")}, {{"return", "str"}}, &def_source_text, Kind::property)
        .def("target_text", {req("self")}, {{"return", "str"}}, &def_target_text, Kind::property);
    c.bind();
}

void define_manager(nb::module_& m) {
    ClassStatement c(m, "FileTransferManager");
    c.def("__init__", {req("self"), req("file_transfer_def"), opt_none("on_file_package_transferred")},
          {{"file_transfer_def", "FileTransferDef"},
           {"on_file_package_transferred", "Optional[Callable[[str, int], None]]"}},
          &manager_init)
        .def("_get_handler", {req("self")}, {{"return", "FileTransferRoute"}}, &manager_get_handler)
        .def("get_ready", {req("self")}, {{"return", "OPResult"}}, &manager_get_ready)
        .def("transfer", {req("self")}, {{"return", "OPResult"}}, &manager_transfer)
        .def("_create_webs_gateway", {req("self"), req("node")},
             {{"node", "CloudMachine"}, {"return", "WebSocketClient"}}, &manager_create_webs_gateway);
    c.bind();
}

void define_factory(nb::module_& m) {
    ClassStatement c(m, "FileTransferManagerFactory");
    c.def("create_download_from_worker_file_transfer_manager",
          {req("file_path"), req("target_dir_path"), req("node")},
          {{"file_path", "str"}, {"target_dir_path", "str"}, {"node", "CloudMachine"},
           {"return", "FileTransferManager"}},
          &create_download_manager, Kind::static_method)
        .def("create_upload_to_worker_file_transfer_manager", {req("file_path"), req("target_dir_path"), req("node")},
             {{"file_path", "str"}, {"target_dir_path", "str"}, {"node", "CloudMachine"},
              {"return", "FileTransferManager"}},
             &create_upload_manager, Kind::static_method);
    c.bind();
}

}  // namespace

}  // namespace nvx::file_transfer_desk

NVX_MODULE(file_transfer_desk, m) {
    using namespace nvx::file_transfer_desk;
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    nvx::from_import(m, "enum", {"Enum"});
    nvx::from_import(m, "typing", {"Callable", "List", "Optional"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"CloudMachine"});
    nvx::from_import(m, "norvanecore.webs_gateway", {"WebSocketClient"});
    nvx::from_import(m, "norvanecore.api_hub", {"api_hub_glbl"});
    nvx::from_import(m, "norvanecore.api_base",
                     {"ConnConf", "LocalDatasetConnConf", "WorkerFileConnConf", "S3ConnConf"});
    nvx::from_import(m, "norvanecore.file_transfer_route",
                     {"FileTransferRoute", "LocalToWorkerFileTransferRoute", "NodeToLocalDatasetTransferRoute",
                      "LocalToLocalDatasetTransferRoute", "LocalToCloudFileTransferRoute",
                      "CloudToCloudFileTransferRoute", "CloudToLocalDatasetTransferRoute",
                      "WorkerToSameWorkerFileTransferRoute", "NodeToCloudFileTransferRoute"});
    define_int_enum(m, "FileTransferType",
                    {"NODE_TO_LOCAL", "LOCAL_TO_NODE", "LOCAL_TO_LOCAL", "LOCAL_TO_CLOUD", "CLOUD_TO_CLOUD",
                     "CLOUD_TO_LOCAL", "NODE_TO_SAME_NODE", "NODE_TO_CLOUD"});
    define_int_enum(m, "FileTransferStatus", {"INITIAL", "READY", "IN_PROGRESS", "FINISHED", "STOPPED_WITH_ERROR"});
    define_request(m);
    define_manager(m);
    define_factory(m);
}
