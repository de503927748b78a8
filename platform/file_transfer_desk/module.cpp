// file_transfer_desk: the transfer request with its derived kind, the two
// enumerations, the manager that chooses and runs a route, and its factory.
// The body imports what the operations read, then makes the five classes in
// order. Loading starts nothing. The bodies live in transfer_request.cpp and
// transfer_manager.cpp.
//
// The route classes and api_hub_glbl are read from this module at call time, so
// tests replace file_transfer_desk.<Route> or file_transfer_desk.api_hub_glbl
// with doubles. The transfer kind is derived once, from the connection kinds.
// transfer returns an error result for ordinary failures of the route and
// records, logs and re-raises interrupts and exit requests; the worker-run routes
// raise SystemError on an unsuccessful reply.
#include "file_transfer_desk.hpp"
#include "nvx/documented.hpp"

namespace nvx::file_transfer_desk {

namespace {

// A plain enumeration numbered from 1: a member equals only itself.
void define_int_enum(nb::module_& m, const char* name, std::initializer_list<const char*> members, const char* doc) {
    std::vector<EnumBuilder::Member> numbered;
    long long value = 1;
    for (const char* member : members) numbered.push_back({member, nb::int_(value++)});
    EnumBuilder built(m, name, EnumBase::plain, numbered);
    document_class(built, doc);
}

void define_request(nb::module_& m) {
    ClassStatement c(
        m, "FileTransferDef", {},
        "A request to transfer files: source and target connections (with their workers), paths, options.\n"
        "\n"
        "FileTransferDef(source_conn_conf, source_node, target_conn_conf, target_node, source_path_list,\n"
        "target_dir_path, source_path_to_cut=None, skip_unmodified_files=True)\n"
        "The transfer type (FileTransferType) follows from the two connection kinds; ``source_path_to_cut``\n"
        "is the leading part of the source paths left out at the target; ``skip_unmodified_files`` leaves\n"
        "files the target already holds unchanged. Raises SystemError for a pair of kinds with no transfer.");
    c.def("__init__", "def_init"_def)
        .def("source_text", "def_source_text"_def, Kind::property,
             "The source as text: its location, \" : \" and ``source_path_to_cut``.")
        .def("target_text", "def_target_text"_def, Kind::property,
             "The target as text: its location, \" : \" and ``target_dir_path``.");
    c.bind();
}

void define_manager(nb::module_& m) {
    ClassStatement c(
        m, "FileTransferManager", {},
        "Runs one file transfer request along the route its transfer type chooses.\n"
        "\n"
        "FileTransferManager(file_transfer_def, on_file_package_transferred=None); the progress callback\n"
        "is called with (path, number of bytes) for each part sent. Call get_ready (optional), then transfer.");
    c.def("__init__", "manager_init"_def)
        .def("_get_handler", "manager_get_handler"_def)
        .def("get_ready", "manager_get_ready"_def,
             "Load the status of the files to transfer; return the OPResult of that load.")
        .def("transfer", "manager_transfer"_def,
             "Transfer the files (calling get_ready first while the status is still INITIAL); return the\n"
             "OPResult, an error result when the transfer is not ready or stops with an error.")
        .def("_create_webs_gateway", "manager_create_webs_gateway"_def);
    c.bind();
}

void define_factory(nb::module_& m) {
    ClassStatement c(m, "FileTransferManagerFactory", {},
                     "Makes file transfer managers for one file between this machine and a worker.");
    c.def("create_download_from_worker_file_transfer_manager", "create_download_manager"_def, Kind::static_method,
          "Return a FileTransferManager for downloading ``file_path`` from the worker ``node`` into the\n"
          "local folder ``target_dir_path``.")
        .def("create_upload_to_worker_file_transfer_manager", "create_upload_manager"_def, Kind::static_method,
             "Return a FileTransferManager for uploading the local ``file_path`` into the folder\n"
             "``target_dir_path`` on the worker ``node``.");
    c.bind();
}

}  // namespace

}  // namespace nvx::file_transfer_desk

NVX_MODULE(file_transfer_desk, m) {
    using namespace nvx::file_transfer_desk;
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
                     "CLOUD_TO_LOCAL", "NODE_TO_SAME_NODE", "NODE_TO_CLOUD"},
                    "The kind of a file transfer, from its source and target locations (NODE is a worker).");
    define_int_enum(m, "FileTransferStatus", {"INITIAL", "READY", "IN_PROGRESS", "FINISHED", "STOPPED_WITH_ERROR"},
                    "The state of a file transfer manager.");
    define_request(m);
    define_manager(m);
    define_factory(m);
}
