// S3 objects downloaded to the local disk by the S3 client's managed download,
// each into the staged file of its target (the SDK's own staging under a random
// name would stay forever after a kill) and moved into place once whole.
#include "file_transfer_route.hpp"
#include "staged_files.hpp"

namespace nvx::file_transfer_route {

NVX_DEF(cloud_to_local_init, "", (self), (webs_gateway, "WebSocketClient"), (source_conn_conf, "S3ConnConf"),
        (target_conn_conf, "LocalDatasetConnConf"), (source_path_list, "List[str]"), (target_dir_path, "str"),
        (on_file_package_transferred, "Optional[Callable[[str, int], None]]", nvx::none_value),
        (source_path_to_cut, "Optional[str]", nvx::none_value), (skip_unmodified_files, "", true)) {
    return init_s3_source_route(cloud_to_local_cell, self, webs_gateway, source_conn_conf, target_conn_conf,
                                source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                                skip_unmodified_files);
}

NVX_DEF(cloud_to_local_convert_source_paths_to_target_paths, "List[str]", (self)) { return local_paths_of(self); }

NVX_DEF(cloud_to_local_load_source_file_status, "OPResult", (self)) {
    nb::object loader = global("CloudFileStatusLoader")(self.attr("webs_gateway"), self.attr("source_conn_conf"));
    return load_status_into(self, "source_file_status_list", loader, self.attr("source_path_list"));
}

NVX_DEF(cloud_to_local_load_target_file_status, "OPResult", (self)) {
    return load_status_into(self, "target_file_status_list", global("LocalDatasetStatusLoader")(),
                            self.attr("target_path_list"));
}

NVX_DEF(cloud_to_local_transfer, "", (self)) {
    nb::object sources = self.attr("source_file_status_list");
    check(!sources.is_none());
    for (nb::handle status : sources) {
        check_signals();
        nb::object key = status.attr("file_path");
        nb::object local = local_file_path_of(self, key);
        make_parent_folders(local);
        self.attr("current_source_key") = key;
        nb::object bucket = getattr_or(self.attr("source_conn_conf"), "s3_bucket", nb::none());
        check(!bucket.is_none());
        // Blocks until the object is written; progress comes from the SDK's
        // threads meanwhile. A failure drops the staged file, which removes itself.
        nb::object staged = stage_beside(local);
        nb::object file = global("open")(staged_path(staged), "wb");
        try {
            self.attr("s3_client")
                .attr("download_fileobj")(bucket, key, file, "Callback"_a = self.attr("_on_cloud_transfer"));
        } catch (...) {
            or_else_with([&] { file.attr("close")(); }, [](nb::python_error&) {});
            throw;
        }
        file.attr("close")();
        move_into_place(staged, local, nb::none());
    }
    return nb::none();
}

}  // namespace nvx::file_transfer_route
