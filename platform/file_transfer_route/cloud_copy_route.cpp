// Copies between S3 locations by the S3 client's managed copy, which may call
// the progress operation from its own transfer threads.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

NVX_DEF(cloud_to_cloud_init, "", (self), (webs_gateway, "WebSocketClient"), (source_conn_conf, "S3ConnConf"),
        (target_conn_conf, "S3ConnConf"), (source_path_list, "List[str]"), (target_dir_path, "str"),
        (on_file_package_transferred, "Optional[Callable[[str, int], None]]", nvx::none_value),
        (source_path_to_cut, "Optional[str]", nvx::none_value), (skip_unmodified_files, "", true)) {
    return init_s3_source_route(cloud_to_cloud_cell, self, webs_gateway, source_conn_conf, target_conn_conf,
                                source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                                skip_unmodified_files);
}

NVX_DEF(cloud_to_cloud_convert_source_paths_to_target_paths, "List[str]", (self)) { return join_after_cut(self); }

// The lists loaded here and in the target load below feed the transfer, so both loads come first.
// They share one gateway but use different connection records, as the two buckets may differ.
NVX_DEF(cloud_to_cloud_load_source_file_status, "OPResult", (self)) {
    return load_status_into(self, "source_file_status_list",
                            global("CloudFileStatusLoader")(self.attr("webs_gateway"), self.attr("source_conn_conf")),
                            self.attr("source_path_list"));
}

NVX_DEF(cloud_to_cloud_load_target_file_status, "OPResult", (self)) {
    return load_status_into(self, "target_file_status_list",
                            global("CloudFileStatusLoader")(self.attr("webs_gateway"), self.attr("target_conn_conf")),
                            self.attr("target_path_list"));
}

NVX_DEF(cloud_to_cloud_generate_path_for_target, "str", (target_dir_path, "str"), (source_path, "str"),
        (source_path_to_cut, "Optional[str]", nvx::none_value)) {
    // With target_dir_path "backup/", source "data/run/a.txt" and cut "data/run", the replace
    // leaves "/a.txt", the slash is dropped and the result is "backup/a.txt". One occurrence of
    // the cut at most is removed, and an empty or None cut removes nothing. No separator is
    // inserted, so target_dir_path has to bring its own.
    nb::object path = nb::borrow(source_path);
    if (is_nonempty_text(source_path_to_cut)) path = path.attr("replace")(source_path_to_cut, "", 1);
    if (truthy(path.attr("startswith")("/"))) path = path[nb::slice(nb::int_(1), nb::none(), nb::none())];
    return nb::borrow(target_dir_path) + path;
}

NVX_DEF(cloud_to_cloud_transfer, "", (self)) {
    nb::object statuses = self.attr("source_file_status_list");
    check(!statuses.is_none());
    nb::object target_dir = self.attr("target_dir_path"), cut = self.attr("source_path_to_cut");
    bool skip = truthy(self.attr("skip_unmodified_files"));
    // Built at the first file and reused for the rest, and not built at all when skipping is off.
    std::optional<UnchangedFiles> index;
    for (nb::handle status : statuses) {
        check_signals();
        nb::object path = status.attr("file_path"), size = status.attr("file_size"), epoch = status.attr("file_epoch");
        nb::object target = self.attr("_generate_path_for_target")(target_dir, path, cut);
        nb::object targets = self.attr("target_file_status_list");
        check(!targets.is_none());
        if (skip) {
            if (!index) index.emplace(targets);
            // The lookup uses the target key, while size and time come from the source record.
            if (index->unchanged(target, size, epoch)) {
                Logger::of(self).debug((Text() << "File not changed, will not be copied. " << path).done());
                continue;
            }
        }
        // Has to be set before the copy starts: the S3 client passes its callback a byte count and
        // no key, so the route itself holds which object is moving.
        self.attr("current_source_key") = path;
        nb::dict copy_source;
        copy_source["Bucket"] = self.attr("source_conn_conf").attr("s3_bucket");
        copy_source["Key"] = path;
        // Blocks until the object is copied, so one key is current at a time. An error leaves the
        // loop, and objects copied earlier stay in the target bucket.
        self.attr("s3_client")
            .attr("copy")(copy_source, self.attr("target_conn_conf").attr("s3_bucket"), target,
                          "Callback"_a = self.attr("_on_cloud_transfer"));
        Logger::of(self).debug((Text() << "Saved file " << target).done());
    }
    return nb::none();
}

}  // namespace nvx::file_transfer_route
