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

// The docstrings of the loaders' and routes' operations, one text for the declaration and every
// kind that implements it.
constexpr const char* kLoadDoc =
    "Read the status of the files of ``path_list``; return (OPResult, list of FileStatus).";
constexpr const char* kConvertPathsDoc = "Return the target path of each source path.";
constexpr const char* kLoadSourceStatusDoc = "Read the status of the source files; return an OPResult.";
constexpr const char* kLoadTargetStatusDoc = "Read the status of the files already at the target; return an OPResult.";
constexpr const char* kTransferDoc =
    "Move the files, reporting progress to the callback; raises on failure.\n"
    "\n"
    "Routes that honour ``skip_unmodified_files`` leave out files unchanged at the target.";
constexpr const char* kCreateApiRequestDoc =
    "Return the request that tells the worker what to do with the chunks sent.";

// The abstract operations: each does nothing and returns None.
NVX_DEF(loader_load, "Tuple[OPResult, List[FileStatus]]", (self), (path_list, "List[str]")) { return nb::none(); }
NVX_DEF(route_convert_source_paths_to_target_paths, "List[str]", (self)) { return nb::none(); }
NVX_DEF(route_load_source_file_status, "OPResult", (self)) { return nb::none(); }
NVX_DEF(route_load_target_file_status, "OPResult", (self)) { return nb::none(); }
NVX_DEF(route_transfer, "", (self)) { return nb::none(); }
NVX_DEF(upload_create_api_request, "NVXRequest", (self)) { return nb::none(); }
NVX_DEF(upload_get_footer_key_for_target_path, "str", (self)) { return nb::none(); }

// 1-4: the file status loaders.
void define_loaders(nb::module_& m) {
    {
        ClassStatement c(m, "FileStatusLoader", {global("ABC")},
                         "Reads the status (path, size, modification time) of files at one kind of location.");
        c.def("__init__", "loader_init"_def).def("load", "loader_load"_def, Kind::abstract, kLoadDoc);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalDatasetStatusLoader", {global("FileStatusLoader")},
                         "Reads the status of files on this machine.");
        c.def("load", "local_loader_load"_def, kLoadDoc);
        c.bind();
    }
    {
        ClassStatement c(m, "WorkerFileStatusLoader", {global("FileStatusLoader")},
                         "Reads the status of files on a worker. WorkerFileStatusLoader(webs_gateway).");
        c.cell(worker_loader_cell)
            .def("__init__", "worker_loader_init"_def)
            .def("load", "worker_loader_load"_def, kLoadDoc);
        c.bind();
    }
    {
        ClassStatement c(
            m, "CloudFileStatusLoader", {global("FileStatusLoader")},
            "Reads the status of files in the object storage of ``conn_conf``, listed by a worker.\n"
            "\n"
            "CloudFileStatusLoader(webs_gateway, conn_conf); the worker behind ``webs_gateway`` lists them.");
        c.cell(cloud_loader_cell)
            .def("__init__", "cloud_loader_init"_def)
            .def("load", "cloud_loader_load"_def, kLoadDoc)
            .def("_convert_recursive", "cloud_loader_convert_recursive"_def)
            .def("_convert_to_file_status", "cloud_loader_convert_to_file_status"_def, Kind::static_method);
        c.bind();
    }
}

// 5: the base of every route.
void define_route_base(nb::module_& m) {
    ClassStatement c(m, "FileTransferRoute", {global("ABC")},
                     "The base of the routes that move files from one kind of location to another.\n"
                     "\n"
                     "Arguments common to every route: source_path_list, target_dir_path,\n"
                     "on_file_package_transferred=None, source_path_to_cut=None, skip_unmodified_files=True.\n"
                     "A FileTransferManager chooses the route for its request's transfer type.");
    c.def("__init__", "route_init"_def)
        .def("convert_source_paths_to_target_paths", "route_convert_source_paths_to_target_paths"_def, Kind::abstract,
             kConvertPathsDoc)
        .def("load_source_file_status", "route_load_source_file_status"_def, Kind::abstract, kLoadSourceStatusDoc)
        .def("load_target_file_status", "route_load_target_file_status"_def, Kind::abstract, kLoadTargetStatusDoc)
        .def("transfer", "route_transfer"_def, Kind::abstract, kTransferDoc)
        .def("_send_file_transfer_info", "route_send_file_transfer_info"_def)
        .def("_generate_path_for_local", "route_generate_path_for_local"_def, Kind::static_method)
        .def("_create_s3_client", "route_create_s3_client"_def);
    c.bind();
}

// 6: the chunked upload, base of rows 9 and 10.
void define_upload_route(nb::module_& m) {
    ClassStatement c(m, "UploadFileTransferRoute", {global("FileTransferRoute"), global("ABC")},
                     "The base of the routes that send local files to a worker in chunks.");
    c.cell(upload_route_cell)
        .def("__init__", "upload_init"_def)
        .def("create_api_request", "upload_create_api_request"_def, Kind::abstract, kCreateApiRequestDoc)
        .def("_get_footer_key_for_target_path", "upload_get_footer_key_for_target_path"_def, Kind::abstract)
        .def("convert_source_paths_to_target_paths", "upload_convert_source_paths_to_target_paths"_def,
             kConvertPathsDoc)
        .def("_generate_path_for_target", "upload_generate_path_for_target"_def, Kind::static_method)
        .def("load_source_file_status", "upload_load_source_file_status"_def, kLoadSourceStatusDoc)
        .def("transfer", "upload_transfer"_def, kTransferDoc)
        .def("_send_file_in_chunks", "upload_send_file_in_chunks"_def);
    c.bind();
}

// 7: worker files to the local disk.
void define_node_to_local(nb::module_& m) {
    ClassStatement c(m, "NodeToLocalDatasetTransferRoute", {global("FileTransferRoute")},
                     "The route that transfers files from a worker to this machine.\n"
                     "\n"
                     "NodeToLocalDatasetTransferRoute(webs_gateway, <common arguments>).");
    c.cell(node_to_local_cell)
        .def("__init__", "node_to_local_init"_def)
        .def("convert_source_paths_to_target_paths", "node_to_local_convert_source_paths_to_target_paths"_def,
             kConvertPathsDoc)
        .def("load_source_file_status", "node_to_local_load_source_file_status"_def, kLoadSourceStatusDoc)
        .def("load_target_file_status", "node_to_local_load_target_file_status"_def, kLoadTargetStatusDoc)
        .def("transfer", "node_to_local_transfer"_def, kTransferDoc)
        .def("_api_download_files_request_handler", "node_to_local_api_download_files_request_handler"_def);
    c.bind();
}

// 8: a copy on the local disk (the base's constructor).
void define_local_to_local(nb::module_& m) {
    ClassStatement c(m, "LocalToLocalDatasetTransferRoute", {global("FileTransferRoute")},
                     "The route that transfers files from this machine to another local folder.\n"
                     "\n"
                     "LocalToLocalDatasetTransferRoute(<common arguments>).");
    c.def("convert_source_paths_to_target_paths", "local_to_local_convert_source_paths_to_target_paths"_def,
          kConvertPathsDoc)
        .def("load_source_file_status", "local_to_local_load_source_file_status"_def, kLoadSourceStatusDoc)
        .def("load_target_file_status", "local_to_local_load_target_file_status"_def, kLoadTargetStatusDoc)
        .def("_generate_path_for_target", "local_to_local_generate_path_for_target"_def, Kind::static_method)
        .def("transfer", "local_to_local_transfer"_def, kTransferDoc);
    c.bind();
}

// 9, 10: local files to a worker, and through a worker to object storage.
void define_upload_subclasses(nb::module_& m) {
    {
        ClassStatement c(m, "LocalToWorkerFileTransferRoute", {global("UploadFileTransferRoute")},
                         "The route that transfers files from this machine to a worker.\n"
                         "\n"
                         "LocalToWorkerFileTransferRoute(webs_gateway, <common arguments>).");
        c.def("load_target_file_status", "local_to_worker_load_target_file_status"_def, kLoadTargetStatusDoc)
            .def("create_api_request", "local_to_worker_create_api_request"_def, kCreateApiRequestDoc)
            .def("_get_footer_key_for_target_path", "local_to_worker_get_footer_key_for_target_path"_def);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalToCloudFileTransferRoute", {global("UploadFileTransferRoute")},
                         "The route that transfers files from this machine to object storage, through a worker.\n"
                         "\n"
                         "LocalToCloudFileTransferRoute(webs_gateway, target_conn_conf, <common arguments>).");
        c.cell(local_to_cloud_cell)
            .def("__init__", "local_to_cloud_init"_def)
            .def("load_target_file_status", "local_to_cloud_load_target_file_status"_def, kLoadTargetStatusDoc)
            .def("create_api_request", "local_to_cloud_create_api_request"_def, kCreateApiRequestDoc)
            .def("_get_footer_key_for_target_path", "local_to_cloud_get_footer_key_for_target_path"_def);
        c.bind();
    }
}

// 11, 12: S3 to S3, and S3 to the local disk.
void define_cloud_routes(nb::module_& m) {
    {
        ClassStatement c(
            m, "CloudToCloudFileTransferRoute", {global("FileTransferRoute")},
            "The route that transfers files from object storage to object storage.\n"
            "\n"
            "CloudToCloudFileTransferRoute(webs_gateway, source_conn_conf, target_conn_conf, <common arguments>).");
        c.cell(cloud_to_cloud_cell)
            .def("__init__", "cloud_to_cloud_init"_def)
            .def("convert_source_paths_to_target_paths", "cloud_to_cloud_convert_source_paths_to_target_paths"_def,
                 kConvertPathsDoc)
            .def("load_source_file_status", "cloud_to_cloud_load_source_file_status"_def, kLoadSourceStatusDoc)
            .def("load_target_file_status", "cloud_to_cloud_load_target_file_status"_def, kLoadTargetStatusDoc)
            .def("_generate_path_for_target", "cloud_to_cloud_generate_path_for_target"_def, Kind::static_method)
            .def("_on_cloud_transfer", "s3_route_on_cloud_transfer"_def)
            .def("transfer", "cloud_to_cloud_transfer"_def, kTransferDoc);
        c.bind();
    }
    {
        ClassStatement c(m, "CloudToLocalDatasetTransferRoute", {global("FileTransferRoute")},
                         "The route that transfers files from object storage to this machine.\n"
                         "\n"
                         "CloudToLocalDatasetTransferRoute(webs_gateway, source_conn_conf, target_conn_conf,\n"
                         "<common arguments>).");
        c.cell(cloud_to_local_cell)
            .def("__init__", "cloud_to_local_init"_def)
            .def("convert_source_paths_to_target_paths", "cloud_to_local_convert_source_paths_to_target_paths"_def,
                 kConvertPathsDoc)
            .def("load_source_file_status", "cloud_to_local_load_source_file_status"_def, kLoadSourceStatusDoc)
            .def("load_target_file_status", "cloud_to_local_load_target_file_status"_def, kLoadTargetStatusDoc)
            .def("transfer", "cloud_to_local_transfer"_def, kTransferDoc)
            .def("_on_cloud_transfer", "s3_route_on_cloud_transfer"_def);
        c.bind();
    }
}

// 13, 14: the routes whose work the worker does on one request.
void define_worker_routes(nb::module_& m) {
    {
        ClassStatement c(
            m, "WorkerToSameWorkerFileTransferRoute", {global("FileTransferRoute")},
            "The route that transfers files from one folder of a worker to another folder of the same worker.\n"
            "\n"
            "WorkerToSameWorkerFileTransferRoute(webs_gateway, source_conn_conf, <common arguments>).");
        c.cell(worker_to_same_worker_cell)
            .def("__init__", "worker_to_same_worker_init"_def)
            .def("convert_source_paths_to_target_paths",
                 "worker_to_same_worker_convert_source_paths_to_target_paths"_def, kConvertPathsDoc)
            .def("load_source_file_status", "worker_to_same_worker_load_source_file_status"_def, kLoadSourceStatusDoc)
            .def("load_target_file_status", "worker_to_same_worker_load_target_file_status"_def, kLoadTargetStatusDoc)
            .def("transfer", "worker_to_same_worker_transfer"_def, kTransferDoc);
        c.bind();
    }
    {
        ClassStatement c(m, "NodeToCloudFileTransferRoute", {global("FileTransferRoute")},
                         "The route that transfers files from a worker to object storage.\n"
                         "\n"
                         "NodeToCloudFileTransferRoute(webs_gateway, target_conn_conf, <common arguments>).");
        c.cell(node_to_cloud_cell)
            .def("__init__", "node_to_cloud_init"_def)
            .def("convert_source_paths_to_target_paths", "node_to_cloud_convert_source_paths_to_target_paths"_def,
                 kConvertPathsDoc)
            .def("load_source_file_status", "node_to_cloud_load_source_file_status"_def, kLoadSourceStatusDoc)
            .def("load_target_file_status", "node_to_cloud_load_target_file_status"_def, kLoadTargetStatusDoc)
            .def("transfer", "node_to_cloud_transfer"_def, kTransferDoc);
        c.bind();
    }
}

}  // namespace

void not_built(const char* operation) { raise(PyExc_NotImplementedError, operation); }

}  // namespace nvx::file_transfer_route

NVX_MODULE_ONCE(file_transfer_route, m) {
    using namespace nvx::file_transfer_route;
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
