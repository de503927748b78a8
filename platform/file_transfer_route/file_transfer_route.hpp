// file_transfer_route's internal header: the helpers the routes share and the
// unchanged-file index.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "nvx/nvx.hpp"

namespace nvx::file_transfer_route {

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
// arguments, then the three fields, the S3 client made from the source
// configuration and no current key.
nb::object init_s3_source_route(ClassCell& cell, nb::handle self, nb::handle webs_gateway, nb::handle source_conn_conf,
                                nb::handle target_conn_conf, nb::handle source_path_list, nb::handle target_dir_path,
                                nb::handle on_file_package_transferred, nb::handle source_path_to_cut,
                                nb::handle skip_unmodified_files);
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

// A body not written yet: NotImplementedError naming the operation.
[[noreturn]] void not_built(const char* operation);

}  // namespace nvx::file_transfer_route
