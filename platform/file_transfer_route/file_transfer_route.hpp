// file_transfer_route's internal header: the module handle, the helpers the
// routes share, the unchanged-file index, and the body of every member of the
// fourteen classes, one per operation and named after its class and
// operation (module.cpp places them). For an instance operation a[0] is self;
// the other arguments follow in the declared order, defaults filled in; a
// static operation starts at a[0] with its first parameter.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "nvx/nvx.hpp"

namespace nvx::file_transfer_route {

// The module, kept by its body: operations read its names when they run, so a
// name replaced in the module (a patched loader class, OSHelper) takes effect.
extern nb::handle Module;

// The `__class__` cells of the classes whose constructors reach their base:
// cell.super(self).attr("__init__")(...) is the zero-argument super() of a
// Python constructor, so a subclass's own order is honoured.
extern ClassCell worker_loader_cell;
extern ClassCell cloud_loader_cell;
extern ClassCell upload_route_cell;
extern ClassCell node_to_local_cell;
extern ClassCell local_to_cloud_cell;
extern ClassCell cloud_to_cloud_cell;
extern ClassCell cloud_to_local_cell;
extern ClassCell worker_to_same_worker_cell;
extern ClassCell node_to_cloud_cell;

// ---------------------------------------------------------------------------
// Shared helpers (route_base.cpp)
// ---------------------------------------------------------------------------
// OPResult(success=True): a bare success, through the module's OPResult.
// self.logger.debug(text): one finished text per call (routes log at debug only).
void debug(nb::handle self, nb::handle text);
// A route's local path of one worker path or object key:
// self._generate_path_for_local(node_path, self.target_dir_path,
// self.source_path_to_cut), through self so an override counts.
nb::object local_path_of(nb::handle self, nb::handle node_path);
// local_path_of for a file about to be written: a path that names the target
// folder itself ("", ".", the folder with or without "/") is refused as a path
// outside the folder, before anything is created.
nb::object local_file_path_of(nb::handle self, nb::handle node_path);
// Whether `path` is `folder` itself once both are normalised by `paths` (the
// platform's path module, or posixpath for worker paths).
bool names_folder(nb::handle paths, nb::handle path, nb::handle folder);
[[noreturn]] void refuse_outside(nb::handle path);
// The constructor of the two routes that read from S3 (cloud to cloud, cloud to
// local): the base's constructor through the route's cell with the five common
// arguments (a[4..8]), then webs_gateway, source_conn_conf, target_conn_conf,
// the S3 client made from the source configuration and no current key.
nb::object init_s3_source_route(ClassCell& cell, const Args& a);
// loader.load(paths) unpacked: its list stored in self.<field>, its result returned.
nb::object load_status_into(nb::handle self, const char* field, nb::handle loader, nb::handle paths);
// The target of every source path where the route joins onto its folder: every
// occurrence of the path to cut removed (which must be set), the rest joined to
// target_dir_path with os.path.join.
nb::list join_after_cut(nb::handle self);
// local_path_of for every source path, in order.
nb::list local_paths_of(nb::handle self);
// The non-empty "/"-separated names of a path, in order.
std::vector<nb::object> path_names(nb::handle path);
// Whether the ".." among names[start:] lead above names[start] ("." and plain
// names as a path reads them).
bool climbs_from(const std::vector<nb::object>& names, size_t start);
// Whether a remainder joined onto a folder would name something outside it: it
// is still absolute, names a drive, or its ".." components climb above the
// folder. `paths` is the path module of the platform (os.path or ntpath);
// `windows` makes "\\" a separator too.
bool leaves_folder(nb::handle paths, nb::handle remainder, bool windows);

// ---------------------------------------------------------------------------
// The unchanged-file test (unchanged_files.cpp)
// ---------------------------------------------------------------------------
// Built once per transfer over a target status list (any iterable of records
// with file_path, file_size, file_epoch): the first record of each path text
// is kept, later ones with the same path never count. unchanged() then says
// whether a source file (its target path, size and epoch) is unchanged at the
// target: a first target record of exactly that path, the same size, epochs
// strictly less than 0.0001 s apart. A missing source (size -1) never is.
// Reads the three fields of each target record once; no Python call per
// source file.
class UnchangedFiles {
public:
    explicit UnchangedFiles(nb::handle target_file_status_list);
    bool unchanged(nb::handle target_path, nb::handle file_size, nb::handle file_epoch) const;
    size_t size() const { return index_.size(); }

private:
    struct Key {
        nb::object text;  // a str
        Py_hash_t hash;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return static_cast<size_t>(k.hash); }
    };
    struct KeyEqual {
        bool operator()(const Key& a, const Key& b) const;
    };
    struct Entry {
        nb::object size;
        nb::object epoch;  // read as seconds when compared
    };
    std::unordered_map<Key, Entry, KeyHash, KeyEqual> index_;
};

// ---------------------------------------------------------------------------
// File status loaders (status_loaders.cpp)
// ---------------------------------------------------------------------------
extern const Def loader_init;                        // FileStatusLoader.__init__(self)
nb::object local_loader_load(const Args& a);                  // LocalDatasetStatusLoader.load(self, path_list)
extern const Def worker_loader_init;                 // WorkerFileStatusLoader.__init__(self, webs_gateway)
nb::object worker_loader_load(const Args& a);                 // WorkerFileStatusLoader.load(self, path_list)
extern const Def cloud_loader_init;                  // CloudFileStatusLoader.__init__(self, webs_gateway, conn_conf)
nb::object cloud_loader_load(const Args& a);                  // CloudFileStatusLoader.load(self, path_list)
extern const Def cloud_loader_convert_recursive;     // _convert_recursive(self, meta_list)
extern const Def cloud_loader_convert_to_file_status;// static _convert_to_file_status(meta)

// ---------------------------------------------------------------------------
// FileTransferRoute (route_base.cpp)
// ---------------------------------------------------------------------------
// __init__(self, source_path_list, target_dir_path, on_file_package_transferred,
//          source_path_to_cut, skip_unmodified_files)
nb::object route_init(const Args& a);
extern const Def route_send_file_transfer_info;      // (self, file_path, transferred_length)
extern const Def route_generate_path_for_local;      // static (node_path, client_path, node_path_to_cut)
extern const Def route_create_s3_client;             // (self, conn_conf)

// ---------------------------------------------------------------------------
// UploadFileTransferRoute, LocalToWorkerFileTransferRoute,
// LocalToCloudFileTransferRoute (upload_routes.cpp)
// ---------------------------------------------------------------------------
// __init__(self, webs_gateway, source_path_list, target_dir_path,
//          on_file_package_transferred, source_path_to_cut, skip_unmodified_files)
nb::object upload_init(const Args& a);
nb::object upload_convert_source_paths_to_target_paths(const Args& a);
extern const Def upload_generate_path_for_target;    // static (target_dir_path, source_path, source_path_to_cut)
nb::object upload_load_source_file_status(const Args& a);
nb::object upload_transfer(const Args& a);
extern const Def upload_send_file_in_chunks;         // (self, source_path, path_for_target, modified_epoch)
nb::object local_to_worker_load_target_file_status(const Args& a);
nb::object local_to_worker_create_api_request(const Args& a);
nb::object local_to_worker_get_footer_key_for_target_path(const Args& a);
// __init__(self, webs_gateway, target_conn_conf, source_path_list, target_dir_path,
//          on_file_package_transferred, source_path_to_cut, skip_unmodified_files)
nb::object local_to_cloud_init(const Args& a);
nb::object local_to_cloud_load_target_file_status(const Args& a);
nb::object local_to_cloud_create_api_request(const Args& a);
nb::object local_to_cloud_get_footer_key_for_target_path(const Args& a);

// ---------------------------------------------------------------------------
// NodeToLocalDatasetTransferRoute (download_route.cpp)
// ---------------------------------------------------------------------------
// __init__(self, webs_gateway, source_path_list, target_dir_path,
//          on_file_package_transferred, source_path_to_cut, skip_unmodified_files)
nb::object node_to_local_init(const Args& a);
nb::object node_to_local_convert_source_paths_to_target_paths(const Args& a);
nb::object node_to_local_load_source_file_status(const Args& a);
nb::object node_to_local_load_target_file_status(const Args& a);
nb::object node_to_local_transfer(const Args& a);
extern const Def node_to_local_api_download_files_request_handler;  // (self, file_data, _, footer_dict)

// ---------------------------------------------------------------------------
// LocalToLocalDatasetTransferRoute (local_copy_route.cpp; the base's constructor)
// ---------------------------------------------------------------------------
nb::object local_to_local_convert_source_paths_to_target_paths(const Args& a);
nb::object local_to_local_load_source_file_status(const Args& a);
nb::object local_to_local_load_target_file_status(const Args& a);
extern const Def local_to_local_generate_path_for_target;  // static (source_path, target_dir_path, source_path_to_cut)
nb::object local_to_local_transfer(const Args& a);

// ---------------------------------------------------------------------------
// CloudToCloudFileTransferRoute (cloud_copy_route.cpp)
// ---------------------------------------------------------------------------
// __init__(self, webs_gateway, source_conn_conf, target_conn_conf, source_path_list,
//          target_dir_path, on_file_package_transferred, source_path_to_cut, skip_unmodified_files)
nb::object cloud_to_cloud_init(const Args& a);
nb::object cloud_to_cloud_convert_source_paths_to_target_paths(const Args& a);
nb::object cloud_to_cloud_load_source_file_status(const Args& a);
nb::object cloud_to_cloud_load_target_file_status(const Args& a);
extern const Def cloud_to_cloud_generate_path_for_target;  // static (target_dir_path, source_path, source_path_to_cut)
// _on_cloud_transfer(self, transferred_length) of both S3 routes (route_base.cpp)
nb::object s3_route_on_cloud_transfer(const Args& a);
nb::object cloud_to_cloud_transfer(const Args& a);

// ---------------------------------------------------------------------------
// CloudToLocalDatasetTransferRoute (cloud_download_route.cpp)
// ---------------------------------------------------------------------------
// __init__: as CloudToCloudFileTransferRoute's
nb::object cloud_to_local_init(const Args& a);
nb::object cloud_to_local_convert_source_paths_to_target_paths(const Args& a);
nb::object cloud_to_local_load_source_file_status(const Args& a);
nb::object cloud_to_local_load_target_file_status(const Args& a);
nb::object cloud_to_local_transfer(const Args& a);

// ---------------------------------------------------------------------------
// WorkerToSameWorkerFileTransferRoute, NodeToCloudFileTransferRoute (worker_routes.cpp)
// ---------------------------------------------------------------------------
// __init__(self, webs_gateway, source_conn_conf, source_path_list, target_dir_path,
//          on_file_package_transferred, source_path_to_cut, skip_unmodified_files)
nb::object worker_to_same_worker_init(const Args& a);
nb::object worker_to_same_worker_convert_source_paths_to_target_paths(const Args& a);
nb::object worker_to_same_worker_load_source_file_status(const Args& a);
nb::object worker_to_same_worker_load_target_file_status(const Args& a);
nb::object worker_to_same_worker_transfer(const Args& a);
// __init__(self, webs_gateway, target_conn_conf, source_path_list, target_dir_path,
//          on_file_package_transferred, source_path_to_cut, skip_unmodified_files)
nb::object node_to_cloud_init(const Args& a);
nb::object node_to_cloud_convert_source_paths_to_target_paths(const Args& a);
nb::object node_to_cloud_load_source_file_status(const Args& a);
nb::object node_to_cloud_load_target_file_status(const Args& a);
nb::object node_to_cloud_transfer(const Args& a);

// The body of every abstract operation (FileStatusLoader.load, the base
// route's four, UploadFileTransferRoute's two): does nothing, returns None.
nb::object abstract_body(const Args& a);

// A body not written yet: NotImplementedError naming the operation.
[[noreturn]] void not_built(const char* operation);

}  // namespace nvx::file_transfer_route
