// file_transfer_route: the file status loaders and the transfer routes between
// the local disk, a worker's file system and S3. The body (NVX_MODULE_ONCE) takes
// its names from the package and the standard library, then makes the fourteen
// classes in their order (four status loaders, the route base, the routes); the
// loader and route bases are ABCs, and the base constructor stores the common
// arguments and then sets target_path_list through the subclass's own
// conversion, before the subclass's fields exist. Loading creates no object,
// starts nothing and does not load the AWS SDK (only _create_s3_client does).
//
// route_base.cpp holds the base (progress, the local path rule refusing paths
// outside the target folder); status_loaders.cpp lists the local disk, the worker
// (one request for all paths) and object storage through the worker (one request
// per prefix, up to the first failure); unchanged_files.cpp is the first-match
// index over a target listing that every skipping route uses (a missing source,
// size -1, is never unchanged); the routes' sources are named after them.
//
// Uploads check every target before the stream opens; a failure with the stream
// open resets and disconnects the client without the closing message, so the
// worker sees an aborted upload; a refused opening raises also under -O. Routes
// that write local files stage each file as ".nvx-<12 hex>.part" beside its
// target and move it into place with os.replace (staged_files.hpp): a broken or
// failed stream removes the file in progress. The S3 routes use boto3's managed
// copy and download; their progress arrives on the SDK's transfer threads, so
// callers' callbacks must be thread-safe.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

nb::handle Module;

ClassCell worker_loader_cell;
ClassCell cloud_loader_cell;
ClassCell upload_route_cell;
ClassCell node_to_local_cell;
ClassCell local_to_cloud_cell;
ClassCell cloud_to_cloud_cell;
ClassCell cloud_to_local_cell;
ClassCell worker_to_same_worker_cell;
ClassCell node_to_cloud_cell;

namespace {

nb::object yes() { return nb::bool_(true); }

// The five arguments every route passes on to the base constructor, after the
// route's own leading ones.
#define NVX_COMMON_PARAMS                                                                                 \
    req("source_path_list"), req("target_dir_path"), opt_none("on_file_package_transferred"),            \
        opt_none("source_path_to_cut"), opt("skip_unmodified_files", yes())
#define NVX_COMMON_DECLARED                                                                               \
    {"source_path_list", "List[str]"}, {"target_dir_path", "str"},                                        \
        {"on_file_package_transferred", "Optional[Callable[[str, int], None]]"},                          \
        {"source_path_to_cut", "Optional[str]"}
#define NVX_LOAD_RESULT {"return", "Tuple[OPResult, List[FileStatus]]"}

// The four operations every concrete route supplies, in the base's order.
void convert(ClassStatement& c, Body body) {
    c.def("convert_source_paths_to_target_paths", {req("self")}, {{"return", "List[str]"}}, body);
}
void load_source(ClassStatement& c, Body body) {
    c.def("load_source_file_status", {req("self")}, {{"return", "OPResult"}}, body);
}
void load_target(ClassStatement& c, Body body) {
    c.def("load_target_file_status", {req("self")}, {{"return", "OPResult"}}, body);
}
void transfer(ClassStatement& c, Body body) { c.def("transfer", {req("self")}, {}, body); }
void on_cloud_transfer(ClassStatement& c, Body body) {
    c.def("_on_cloud_transfer", {req("self"), req("transferred_length")}, {{"transferred_length", "int"}}, body);
}

// 1-4: the file status loaders.
void define_loaders(nb::module_& m) {
    {
        ClassStatement c(m, "FileStatusLoader", {global("ABC")});
        c.def("__init__", loader_init)
            .def("load", {req("self"), req("path_list")}, {{"path_list", "List[str]"}, NVX_LOAD_RESULT},
                 &abstract_body, Kind::abstract);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalDatasetStatusLoader", {global("FileStatusLoader")});
        c.def("load", {req("self"), req("path_list")}, {{"path_list", "List[str]"}, NVX_LOAD_RESULT},
              &local_loader_load);
        c.bind();
    }
    {
        ClassStatement c(m, "WorkerFileStatusLoader", {global("FileStatusLoader")});
        c.cell(worker_loader_cell)
            .def("__init__", worker_loader_init)
            .def("load", {req("self"), req("path_list")}, {{"path_list", "List[str]"}, NVX_LOAD_RESULT},
                 &worker_loader_load);
        c.bind();
    }
    {
        ClassStatement c(m, "CloudFileStatusLoader", {global("FileStatusLoader")});
        c.cell(cloud_loader_cell)
            .def("__init__", cloud_loader_init)
            .def("load", {req("self"), req("path_list")}, {{"path_list", "List[str]"}, NVX_LOAD_RESULT},
                 &cloud_loader_load)
            .def("_convert_recursive", cloud_loader_convert_recursive)
            .def("_convert_to_file_status", cloud_loader_convert_to_file_status, Kind::static_method);
        c.bind();
    }
}

// 5: the base of every route.
void define_route_base(nb::module_& m) {
    ClassStatement c(m, "FileTransferRoute", {global("ABC")});
    c.def("__init__", {req("self"), NVX_COMMON_PARAMS}, {NVX_COMMON_DECLARED}, &route_init)
        .def("convert_source_paths_to_target_paths", {req("self")}, {{"return", "List[str]"}}, &abstract_body,
             Kind::abstract)
        .def("load_source_file_status", {req("self")}, {{"return", "OPResult"}}, &abstract_body, Kind::abstract)
        .def("load_target_file_status", {req("self")}, {{"return", "OPResult"}}, &abstract_body, Kind::abstract)
        .def("transfer", {req("self")}, {}, &abstract_body, Kind::abstract)
        .def("_send_file_transfer_info", route_send_file_transfer_info)
        .def("_generate_path_for_local", route_generate_path_for_local, Kind::static_method)
        .def("_create_s3_client", route_create_s3_client);
    c.bind();
}

// 6: the chunked upload, base of rows 9 and 10.
void define_upload_route(nb::module_& m) {
    ClassStatement c(m, "UploadFileTransferRoute", {global("FileTransferRoute"), global("ABC")});
    c.cell(upload_route_cell)
        .def("__init__", {req("self"), req("webs_gateway"), NVX_COMMON_PARAMS},
             {{"webs_gateway", "WebSocketClient"}, NVX_COMMON_DECLARED}, &upload_init)
        .def("create_api_request", {req("self")}, {{"return", "NVXRequest"}}, &abstract_body, Kind::abstract)
        .def("_get_footer_key_for_target_path", {req("self")}, {{"return", "str"}}, &abstract_body, Kind::abstract);
    convert(c, &upload_convert_source_paths_to_target_paths);
    c.def("_generate_path_for_target", upload_generate_path_for_target, Kind::static_method);
    load_source(c, &upload_load_source_file_status);
    transfer(c, &upload_transfer);
    c.def("_send_file_in_chunks", upload_send_file_in_chunks);
    c.bind();
}

// 7: worker files to the local disk.
void define_node_to_local(nb::module_& m) {
    ClassStatement c(m, "NodeToLocalDatasetTransferRoute", {global("FileTransferRoute")});
    c.cell(node_to_local_cell)
        .def("__init__", {req("self"), req("webs_gateway"), NVX_COMMON_PARAMS},
             {{"webs_gateway", "WebSocketClient"}, NVX_COMMON_DECLARED}, &node_to_local_init);
    convert(c, &node_to_local_convert_source_paths_to_target_paths);
    load_source(c, &node_to_local_load_source_file_status);
    load_target(c, &node_to_local_load_target_file_status);
    transfer(c, &node_to_local_transfer);
    c.def("_api_download_files_request_handler", node_to_local_api_download_files_request_handler);
    c.bind();
}

// 8: a copy on the local disk (the base's constructor).
void define_local_to_local(nb::module_& m) {
    ClassStatement c(m, "LocalToLocalDatasetTransferRoute", {global("FileTransferRoute")});
    convert(c, &local_to_local_convert_source_paths_to_target_paths);
    load_source(c, &local_to_local_load_source_file_status);
    load_target(c, &local_to_local_load_target_file_status);
    c.def("_generate_path_for_target", local_to_local_generate_path_for_target, Kind::static_method);
    transfer(c, &local_to_local_transfer);
    c.bind();
}

// The three operations the two upload routes supply.
void upload_operations(ClassStatement& c, Body load_target_body, Body request_body, Body footer_key_body) {
    load_target(c, load_target_body);
    c.def("create_api_request", {req("self")}, {{"return", "NVXRequest"}}, request_body)
        .def("_get_footer_key_for_target_path", {req("self")}, {{"return", "str"}}, footer_key_body);
}

// 9, 10: local files to a worker, and through a worker to object storage.
void define_upload_subclasses(nb::module_& m) {
    {
        ClassStatement c(m, "LocalToWorkerFileTransferRoute", {global("UploadFileTransferRoute")});
        upload_operations(c, &local_to_worker_load_target_file_status, &local_to_worker_create_api_request,
                          &local_to_worker_get_footer_key_for_target_path);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalToCloudFileTransferRoute", {global("UploadFileTransferRoute")});
        c.cell(local_to_cloud_cell)
            .def("__init__", {req("self"), req("webs_gateway"), req("target_conn_conf"), NVX_COMMON_PARAMS},
                 {{"webs_gateway", "WebSocketClient"}, {"target_conn_conf", "ConnConf"}, NVX_COMMON_DECLARED},
                 &local_to_cloud_init);
        upload_operations(c, &local_to_cloud_load_target_file_status, &local_to_cloud_create_api_request,
                          &local_to_cloud_get_footer_key_for_target_path);
        c.bind();
    }
}

// 11, 12: S3 to S3, and S3 to the local disk.
void define_cloud_routes(nb::module_& m) {
    {
        ClassStatement c(m, "CloudToCloudFileTransferRoute", {global("FileTransferRoute")});
        c.cell(cloud_to_cloud_cell)
            .def("__init__",
                 {req("self"), req("webs_gateway"), req("source_conn_conf"), req("target_conn_conf"), NVX_COMMON_PARAMS},
                 {{"webs_gateway", "WebSocketClient"},
                  {"source_conn_conf", "S3ConnConf"},
                  {"target_conn_conf", "S3ConnConf"},
                  NVX_COMMON_DECLARED},
                 &cloud_to_cloud_init);
        convert(c, &cloud_to_cloud_convert_source_paths_to_target_paths);
        load_source(c, &cloud_to_cloud_load_source_file_status);
        load_target(c, &cloud_to_cloud_load_target_file_status);
        c.def("_generate_path_for_target", cloud_to_cloud_generate_path_for_target, Kind::static_method);
        on_cloud_transfer(c, &s3_route_on_cloud_transfer);
        transfer(c, &cloud_to_cloud_transfer);
        c.bind();
    }
    {
        ClassStatement c(m, "CloudToLocalDatasetTransferRoute", {global("FileTransferRoute")});
        c.cell(cloud_to_local_cell)
            .def("__init__",
                 {req("self"), req("webs_gateway"), req("source_conn_conf"), req("target_conn_conf"), NVX_COMMON_PARAMS},
                 {{"webs_gateway", "WebSocketClient"},
                  {"source_conn_conf", "S3ConnConf"},
                  {"target_conn_conf", "LocalDatasetConnConf"},
                  NVX_COMMON_DECLARED},
                 &cloud_to_local_init);
        convert(c, &cloud_to_local_convert_source_paths_to_target_paths);
        load_source(c, &cloud_to_local_load_source_file_status);
        load_target(c, &cloud_to_local_load_target_file_status);
        transfer(c, &cloud_to_local_transfer);
        on_cloud_transfer(c, &s3_route_on_cloud_transfer);
        c.bind();
    }
}

// 13, 14: the routes whose work the worker does on one request.
void define_worker_routes(nb::module_& m) {
    {
        ClassStatement c(m, "WorkerToSameWorkerFileTransferRoute", {global("FileTransferRoute")});
        c.cell(worker_to_same_worker_cell)
            .def("__init__", {req("self"), req("webs_gateway"), req("source_conn_conf"), NVX_COMMON_PARAMS},
                 {{"webs_gateway", "WebSocketClient"}, {"source_conn_conf", "WorkerFileConnConf"}, NVX_COMMON_DECLARED},
                 &worker_to_same_worker_init);
        convert(c, &worker_to_same_worker_convert_source_paths_to_target_paths);
        load_source(c, &worker_to_same_worker_load_source_file_status);
        load_target(c, &worker_to_same_worker_load_target_file_status);
        transfer(c, &worker_to_same_worker_transfer);
        c.bind();
    }
    {
        ClassStatement c(m, "NodeToCloudFileTransferRoute", {global("FileTransferRoute")});
        c.cell(node_to_cloud_cell)
            .def("__init__", {req("self"), req("webs_gateway"), req("target_conn_conf"), NVX_COMMON_PARAMS},
                 {{"webs_gateway", "WebSocketClient"}, {"target_conn_conf", "ConnConf"}, NVX_COMMON_DECLARED},
                 &node_to_cloud_init);
        convert(c, &node_to_cloud_convert_source_paths_to_target_paths);
        load_source(c, &node_to_cloud_load_source_file_status);
        load_target(c, &node_to_cloud_load_target_file_status);
        transfer(c, &node_to_cloud_transfer);
        c.bind();
    }
}

}  // namespace

nb::object abstract_body(const Args&) { return nb::none(); }

void not_built(const char* operation) { raise(PyExc_NotImplementedError, operation); }

}  // namespace nvx::file_transfer_route

NVX_MODULE_ONCE(file_transfer_route, m) {
    using namespace nvx::file_transfer_route;
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult"});
    nvx::from_import(m, "norvanecore.local_dataset", {"LocalDataset"});
    nvx::from_import(m, "norvanecore.webs_gateway", {"WebSocketClient"});
    nvx::from_import(m, "norvanecore.webs_format", {"APIFooter"});
    nvx::from_import(m, "norvanecore.api_base",
                     {"ConnConf", "NVXRequest", "S3ConnConf", "LocalDatasetConnConf", "WorkerFileConnConf"});
    nvx::from_import(m, "norvanecore.api_def",
                     {"FileStatus", "UploadFilesRequest", "UploadFilesToCloudRequest", "GetObjectStorageMetaRequest",
                      "GetObjectStorageMetaResponse", "ObjectStorageMeta", "GetFileStatusRequest",
                      "GetFileStatusResponse", "DownloadFilesRequest", "CopyFilesRequest", "UploadWorkerFilesRequest"});
    nvx::from_import(m, "norvanecore.util", {"OSHelper"});
    m.attr("os") = nvx::import_module("os");
    m.attr("shutil") = nvx::import_module("shutil");
    nvx::from_import(m, "abc", {"ABC", "abstractmethod"});
    nvx::from_import(m, "pathlib", {"Path"});
    nvx::from_import(m, "typing", {"Callable", "List", "Optional", "Tuple"});
    define_loaders(m);
    define_route_base(m);
    define_upload_route(m);
    define_node_to_local(m);
    define_local_to_local(m);
    define_upload_subclasses(m);
    define_cloud_routes(m);
    define_worker_routes(m);
}
