// Chunked uploads from the local disk over one app-to-worker stream: target
// paths, the unchanged-file skip, the parts and their footers, and the abort
// of a stream that a failure left open.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

namespace {

// True when the ".." components of `target` lead above the part appended to
// `target_dir` (the folder's own components are the caller's choice). Blanks
// are "_" in both. When the folder does not end with "/", the first appended
// name is glued to the folder's last one and counts as appended when it
// changed that name ("in" + "../x" is the name "in..").
bool climbs(nb::handle target_dir, nb::handle target) {
    nb::object folder = target_dir.attr("replace")(" ", "_");
    std::vector<nb::object> base = path_names(folder), names = path_names(target);
    size_t start = base.size();
    if (start > 0 && !truthy(folder.attr("endswith")("/")) && names.size() >= start &&
        !names[start - 1].equal(base[start - 1]))
        --start;
    return climbs_from(names, start);
}

// The target path of every listed file, each made once; a target that climbs
// above its appended part is refused before anything goes out.
std::vector<nb::object> targets_of(nb::handle self, nb::handle statuses) {
    nb::object target_dir = self.attr("target_dir_path"), cut = self.attr("source_path_to_cut");
    nb::object posix = import_module("posixpath");  // worker paths
    std::vector<nb::object> targets;
    for (nb::handle status : statuses) {
        nb::object target = self.attr("_generate_path_for_target")(target_dir, status.attr("file_path"), cut);
        if (climbs(target_dir, target) || names_folder(posix, target, target_dir.attr("replace")(" ", "_")))
            refuse_outside(target);
        targets.push_back(std::move(target));
    }
    return targets;
}

// Failures past a successful opening leave the worker an aborted upload: the
// client's stream state is reset and the connection closed without the
// closing message, which would make the worker take the partial files as done.
void abort_stream(nb::handle gateway) {
    or_else_with([&] { gateway.attr("reset_multi_part_state")(); }, [](nb::python_error&) {});
    or_else_with([&] { gateway.attr("disconnect")(); }, [](nb::python_error&) {});
}

nb::object read_chunk(nb::handle file) {
    nb::object mb = global("core_settings_glbl").attr("cloud__upload_chunk_mb");
    return file.attr("read")(mb * nb::int_(1024) * nb::int_(1024));
}

}  // namespace

// ---- UploadFileTransferRoute -----------------------------------------------

NVX_DEF(upload_init, "", (self), (webs_gateway, "WebSocketClient"), (source_path_list, "List[str]"),
        (target_dir_path, "str"),
        (on_file_package_transferred, "Optional[Callable[[str, int], None]]", nvx::none_value),
        (source_path_to_cut, "Optional[str]", nvx::none_value), (skip_unmodified_files, "", true)) {
    upload_route_cell.super(self).attr("__init__")(source_path_list, target_dir_path, on_file_package_transferred,
                                                   source_path_to_cut, skip_unmodified_files);
    self.attr("webs_gateway") = webs_gateway;
    return nb::none();
}

NVX_DEF(upload_convert_source_paths_to_target_paths, "List[str]", (self)) {
    nb::object target_dir = self.attr("target_dir_path"), cut = self.attr("source_path_to_cut");
    nb::list targets;
    for (nb::handle path : self.attr("source_path_list"))
        targets.append(self.attr("_generate_path_for_target")(target_dir, path, cut));
    return targets;
}

NVX_DEF(upload_generate_path_for_target, "str", (target_dir_path, "str"), (source_path, "str"),
        (source_path_to_cut, "Optional[str]", nvx::none_value)) {
    nb::object path = nb::borrow(source_path);
    if (is_nonempty_text(source_path_to_cut)) path = path.attr("replace")(source_path_to_cut, "", 1);
    path = path.attr("replace")("\\", "/").attr("replace")(":", "/");
    nb::object joined = nb::borrow(target_dir_path) + path;
    return joined.attr("replace")("//", "/").attr("replace")(" ", "_");
}

NVX_DEF(upload_load_source_file_status, "OPResult", (self)) {
    return load_status_into(self, "source_file_status_list", global("LocalDatasetStatusLoader")(),
                            self.attr("source_path_list"));
}

NVX_DEF(upload_transfer, "", (self)) {
    nb::object request = self.attr("create_api_request")();
    // One pass over the list decides every target before the stream opens.
    nb::object listed = self.attr("source_file_status_list");
    nb::object statuses = listed;
    if (!listed.is_none()) {
        statuses = nb::steal(PySequence_List(listed.ptr()));
        if (!statuses.is_valid()) throw nb::python_error();
    }
    std::vector<nb::object> targets;
    if (!statuses.is_none()) targets = targets_of(self, statuses);

    nb::object gateway = self.attr("webs_gateway");
    nb::object opened = gateway.attr("api_start_multipart_app_to_node")(request, "reconnect"_a = false);
    // Not an assert: under -O every part would go to a worker that said no.
    require(!opened.is_none() && truthy(opened.attr("success")));

    nb::list sent;  // the local paths whose parts went out
    try {
        check(!statuses.is_none());
        bool skip = truthy(self.attr("skip_unmodified_files"));
        std::optional<UnchangedFiles> index;
        size_t i = 0;
        for (nb::handle status : statuses) {
            check_signals();
            nb::object path = status.attr("file_path"), epoch = status.attr("file_epoch");
            const nb::object& target = targets[i++];
            if (skip) {
                if (!index) {
                    nb::object target_statuses = self.attr("target_file_status_list");
                    check(!target_statuses.is_none());
                    index.emplace(target_statuses);
                }
                if (index->unchanged(target, status.attr("file_size"), epoch)) {
                    Logger::of(self).debug((Text() << "File not changed, will not be sent. " << path).done());
                    continue;
                }
            }
            self.attr("_send_file_in_chunks")(path, target, epoch);
            sent.append(path);
            Logger::of(self).debug((Text() << "Sent file: " << path).done());
        }
        gateway.attr("reset_multi_part_state")();
    } catch (...) {
        abort_stream(gateway);
        throw;
    }
    // The worker's answer to the closing message says whether it kept the files.
    try {
        gateway.attr("api_stop_multipart_app_to_node")();
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        if (!nb::len(sent)) throw;
        Text names;
        names << "upload of " << nb::str(", ").attr("join")(sent) << " failed";
        if (!e.matches(PyExc_SystemError)) {
            e.value().attr("add_note")(
                (Text() << names.done() << ": the worker did not answer the end of the upload").done());
            throw;
        }
        nb::object text = (Text() << names.done() << ": " << e.value()).done();
        raise_from(PyExc_SystemError, text, e.value());
    }
    return nb::none();
}

NVX_DEF(upload_send_file_in_chunks, "", (self), (source_path, "str"), (path_for_target, "str"),
        (modified_epoch, "Optional[float]", nvx::none_value)) {
    nb::object key = self.attr("_get_footer_key_for_target_path")();
    nb::object path = nb::borrow(source_path);
    // Only a leading "~" alone: "~user" names no other user's home here.
    if (truthy(path.attr("startswith")("~"))) path = home_dir() + path[nb::slice(nb::int_(1), nb::none(), nb::none())];
    nb::object footer_keys = global("APIFooter");
    nb::object chunk_key = footer_keys.attr("FILE_CHUNK"), epoch_key = footer_keys.attr("FILE_MODIFIED_EPOCH");
    bool with_epoch = !modified_epoch.is_none() && truthy(modified_epoch);
    nb::object gateway = self.attr("webs_gateway");

    nb::object file = global("open")(path, "rb");
    try {
        bool first = true;
        while (true) {
            check_signals();
            nb::object chunk = read_chunk(file);
            if (!truthy(chunk)) break;
            nb::dict footer;
            footer[key] = path_for_target;
            if (!first) footer[chunk_key] = true;
            if (with_epoch) footer[epoch_key] = modified_epoch;
            Logger::of(self).debug(
                (Text() << "Sending file " << path << " " << (first ? "" : " additional chunk")).done());
            gateway.attr("api_send_multipart_app_to_node")(chunk, footer);
            Py_ssize_t length = PyObject_Length(chunk.ptr());
            if (length < 0) throw nb::python_error();
            self.attr("_send_file_transfer_info")(path, nb::int_(length));
            first = false;
        }
    } catch (...) {
        or_else_with([&] { file.attr("close")(); }, [](nb::python_error&) {});
        throw;
    }
    file.attr("close")();
    return nb::none();
}

// ---- LocalToWorkerFileTransferRoute ------------------------------------------

static nb::object load_target_with(nb::handle self, nb::object loader) {
    return load_status_into(self, "target_file_status_list", loader, self.attr("target_path_list"));
}

NVX_DEF(local_to_worker_load_target_file_status, "OPResult", (self)) {
    return load_target_with(self, global("WorkerFileStatusLoader")(self.attr("webs_gateway")));
}

NVX_DEF(local_to_worker_create_api_request, "NVXRequest", (self)) { return global("UploadFilesRequest")(); }

NVX_DEF(local_to_worker_get_footer_key_for_target_path, "str", (self)) { return global("APIFooter").attr("NODE_PATH"); }

// ---- LocalToCloudFileTransferRoute -------------------------------------------

NVX_DEF(local_to_cloud_init, "", (self), (webs_gateway, "WebSocketClient"), (target_conn_conf, "ConnConf"),
        (source_path_list, "List[str]"), (target_dir_path, "str"),
        (on_file_package_transferred, "Optional[Callable[[str, int], None]]", nvx::none_value),
        (source_path_to_cut, "Optional[str]", nvx::none_value), (skip_unmodified_files, "", true)) {
    local_to_cloud_cell.super(self).attr("__init__")(webs_gateway, source_path_list, target_dir_path,
                                                     on_file_package_transferred, source_path_to_cut,
                                                     skip_unmodified_files);
    self.attr("target_conn_conf") = target_conn_conf;
    return nb::none();
}

NVX_DEF(local_to_cloud_load_target_file_status, "OPResult", (self)) {
    return load_target_with(self,
                            global("CloudFileStatusLoader")(self.attr("webs_gateway"), self.attr("target_conn_conf")));
}

NVX_DEF(local_to_cloud_create_api_request, "NVXRequest", (self)) {
    nb::object conn_conf = self.attr("target_conn_conf");
    check_that([&] { return is_instance(conn_conf, global("S3ConnConf")); });
    return global("UploadFilesToCloudRequest")("conn_conf"_a = conn_conf);
}

NVX_DEF(local_to_cloud_get_footer_key_for_target_path, "str", (self)) { return global("APIFooter").attr("CLOUD_PATH"); }

}  // namespace nvx::file_transfer_route
