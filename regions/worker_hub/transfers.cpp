// The worker's file transfers: a request built from the caller's paths, run by
// a new file transfer manager, its outcome turned into a result or an error;
// and the listing of a local folder for an upload.
#include "worker_hub.hpp"

namespace nvx::worker_hub {

namespace {

nb::object dirname(nb::handle path) { return global("os").attr("path").attr("dirname")(path); }

// A comma-joined source is a list, split at every comma, the pieces kept as they are.
bool is_list(nb::handle source) { return contains(source, ","); }

nb::list one(nb::handle path) {
    nb::list paths;
    paths.append(path);
    return paths;
}

// The manager of one transfer, the request's fields given by name.
nb::object manager_for(nb::handle source_conf, nb::handle source_node, nb::handle target_conf, nb::handle target_node,
                       nb::handle paths, nb::handle target_dir, nb::handle cut) {
    nb::object request = global("FileTransferDef")("source_conn_conf"_a = source_conf, "source_node"_a = source_node,
                                                   "target_conn_conf"_a = target_conf, "target_node"_a = target_node,
                                                   "source_path_list"_a = paths, "target_dir_path"_a = target_dir,
                                                   "source_path_to_cut"_a = cut, "skip_unmodified_files"_a = false);
    return global("FileTransferManager")(request);
}

[[noreturn]] void fail(const char* prefix, nb::handle result) {
    raise_text(PyExc_RuntimeError, (Text() << prefix << result.attr("msgs")).done());
}

// The worker path the upload reports: the first record of the target listing
// the route loaded, or, when the worker listed none, the route's first target.
nb::object first_target(nb::handle route) {
    nb::object listed = route.attr("target_file_status_list");
    if (truthy(listed)) return listed[nb::int_(0)].attr("file_path");
    nb::object targets = route.attr("target_path_list");
    if (truthy(targets)) return targets[nb::int_(0)];
    return nb::none();
}

}  // namespace

NVX_DEF(upload_files, "str", (self), (source, "str"), (destination, "str | None", nvx::none_value)) {
    ensure_not_terminated(self);
    if (destination.is_none()) destination = global("CoreSpec").attr("UPLOAD_FOLDER_IN_NODE");

    nb::object paths, cut;
    if (is_list(source)) {
        paths = source.attr("split")(",");
        cut = dirname(paths[nb::int_(0)]);
    } else if (truthy(global("os").attr("path").attr("isfile")(source))) {
        paths = one(source);
        cut = dirname(source);
    } else {
        paths = self.attr("_get_all_files")(source);
        cut = dirname(source);
    }
    check_that([&] { return nb::len(paths) > 0; }, "Source path list is empty. No files to upload.");

    nb::object manager = manager_for(global("LocalDatasetConnConf")(), nb::none(), global("WorkerFileConnConf")(),
                                     node_of(self), paths, destination, cut);
    nb::object result = manager.attr("get_ready")();
    if (truthy(result.attr("success"))) {
        result = manager.attr("transfer")();
        if (truthy(result.attr("success"))) {
            nb::object target = first_target(manager.attr("handler"));
            if (!target.is_none()) {
                Logger::of(self).debug(
                    (Text() << "Upload files form folder : " << source << " to node  (" << target << ") finished.")
                        .done());
                return dirname(target);
            }
        }
    }
    fail("Error occurred while upload. op_result: ", result);
}

NVX_DEF(download_files, "", (self), (source, "str"), (destination, "str")) {
    nb::object paths = is_list(source) ? nb::object(source.attr("split")(",")) : nb::object(one(source));
    nb::object cut = dirname(paths[nb::int_(0)]);
    nb::object manager = manager_for(global("WorkerFileConnConf")(), node_of(self), global("LocalDatasetConnConf")(),
                                     nb::none(), paths, destination, cut);
    nb::object result = manager.attr("get_ready")();
    // A transfer that cannot be made ready has moved nothing: that is no success either.
    if (!truthy(result.attr("success"))) fail("Error occurred while download. op_result: ", result);
    result = manager.attr("transfer")();
    if (!truthy(result.attr("success"))) fail("Error occurred while download. op_result: ", result);
    return nb::none();
}

NVX_DEF(get_all_files, "List[str]", (files_dir, "str")) {
    nb::object join = global("os").attr("path").attr("join");
    nb::list found;
    // os.walk: top down, links to folders not followed, unreadable folders passed over.
    for (nb::handle entry : global("os").attr("walk")(files_dir)) {
        check_signals();
        auto [folder, folders, files] = unpack<3>(entry);
        (void)folders;
        for (nb::handle file_name : files)
            if (!truthy(file_name.attr("startswith")("."))) found.append(join(folder, file_name));
    }
    return found;
}

}  // namespace nvx::worker_hub
