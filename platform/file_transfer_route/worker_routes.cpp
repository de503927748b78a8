// The routes whose work the worker does on one request: a copy on the worker,
// and an upload from the worker to object storage. No file content passes
// through this process; both list through the worker and report each source
// file once, whole, after the worker's success.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

namespace {

// Loads `paths` of self through the loader into `field`.
nb::object load_into(nb::handle self, nb::handle loader, const char* paths, const char* field) {
    return load_status_into(self, field, loader, self.attr(paths));
}

// Sends the one request, logs its outcome, and reports every listed source
// file with its size. A reply that is not a success raises with its message,
// so the manager records a failed transfer rather than a finished one.
void run_on_worker(nb::handle self, nb::handle request, const char* refusal) {
    nb::object result =
        self.attr("webs_gateway").attr("api_get_op_result")(request, "reconnect"_a = true, "auto_shutdown"_a = false);
    nb::object ok = result.attr("success");
    Logger::of(self).debug((Text() << "Success : " << ok << " \n Msg : " << result.attr("msg")).done());
    if (!truthy(ok)) raise_text(PyExc_SystemError, (Text() << refusal << result.attr("msg")).done());
    nb::object records = self.attr("source_file_status_list");
    check(!records.is_none());
    nb::object report = self.attr("_send_file_transfer_info");
    for (nb::handle record : records) {
        check_signals();
        report(record.attr("file_path"), record.attr("file_size"));
    }
}

}  // namespace

NVX_DEF(worker_to_same_worker_init, "", (self), (webs_gateway, "WebSocketClient"),
        (source_conn_conf, "WorkerFileConnConf"), (source_path_list, "List[str]"), (target_dir_path, "str"),
        (on_file_package_transferred, "Optional[Callable[[str, int], None]]", nvx::none_value),
        (source_path_to_cut, "Optional[str]", nvx::none_value), (skip_unmodified_files, "", true)) {
    worker_to_same_worker_cell.super(self).attr("__init__")(
        source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut, skip_unmodified_files);
    self.attr("webs_gateway") = webs_gateway;
    self.attr("source_conn_conf") = source_conn_conf;
    return nb::none();
}

NVX_DEF(worker_to_same_worker_convert_source_paths_to_target_paths, "List[str]", (self)) {
    return join_after_cut(self);  // a remainder that begins with the separator stands alone
}

NVX_DEF(worker_to_same_worker_load_source_file_status, "OPResult", (self)) {
    return load_into(self, global("WorkerFileStatusLoader")(self.attr("webs_gateway")), "source_path_list",
                     "source_file_status_list");
}

NVX_DEF(worker_to_same_worker_load_target_file_status, "OPResult", (self)) {
    return load_into(self, global("WorkerFileStatusLoader")(self.attr("webs_gateway")), "target_path_list",
                     "target_file_status_list");
}

NVX_DEF(worker_to_same_worker_transfer, "", (self)) {
    nb::object request = global("CopyFilesRequest")("source_path_list"_a = self.attr("source_path_list"),
                                                    "target_dir_path"_a = self.attr("target_dir_path"),
                                                    "source_path_to_cut"_a = self.attr("source_path_to_cut"));
    run_on_worker(self, request, "Could not copy files on Worker. ");
    return nb::none();
}

NVX_DEF(node_to_cloud_init, "", (self), (webs_gateway, "WebSocketClient"), (target_conn_conf, "ConnConf"),
        (source_path_list, "List[str]"), (target_dir_path, "str"),
        (on_file_package_transferred, "Optional[Callable[[str, int], None]]", nvx::none_value),
        (source_path_to_cut, "Optional[str]", nvx::none_value), (skip_unmodified_files, "", true)) {
    node_to_cloud_cell.super(self).attr("__init__")(source_path_list, target_dir_path, on_file_package_transferred,
                                                    source_path_to_cut, skip_unmodified_files);
    self.attr("webs_gateway") = webs_gateway;
    self.attr("target_conn_conf") = target_conn_conf;
    return nb::none();
}

NVX_DEF(node_to_cloud_convert_source_paths_to_target_paths, "List[str]", (self)) { return join_after_cut(self); }

NVX_DEF(node_to_cloud_load_source_file_status, "OPResult", (self)) {
    return load_into(self, global("WorkerFileStatusLoader")(self.attr("webs_gateway")), "source_path_list",
                     "source_file_status_list");
}

NVX_DEF(node_to_cloud_load_target_file_status, "OPResult", (self)) {
    nb::object loader = global("CloudFileStatusLoader")(self.attr("webs_gateway"), self.attr("target_conn_conf"));
    return load_into(self, loader, "target_path_list", "target_file_status_list");
}

NVX_DEF(node_to_cloud_transfer, "", (self)) {
    nb::object conf = self.attr("target_conn_conf");
    check_that([&] { return is_instance(conf, global("S3ConnConf")); });
    nb::object request = global("UploadWorkerFilesRequest")(
        "conn_conf"_a = conf, "source_path_list"_a = self.attr("source_path_list"),
        "target_dir_path"_a = self.attr("target_dir_path"), "source_path_to_cut"_a = self.attr("source_path_to_cut"));
    run_on_worker(self, request, "Could not upload Worker files to cloud. ");
    return nb::none();
}

}  // namespace nvx::file_transfer_route
