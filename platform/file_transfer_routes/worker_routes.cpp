// The routes whose work the worker does on one request: a copy on the worker,
// and an upload from the worker to object storage. No file content passes
// through this process; both list through the worker and report each source
// file once, whole, after the worker's success.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

namespace {

// Every occurrence of the path to cut is removed, then the remainder is joined
// to the target folder by the host's path rule (a remainder that begins with
// the separator stands alone).
nb::object worker_target_paths(nb::handle self) {
    nb::object cut = self.attr("source_path_to_cut");
    nb::object target_dir = self.attr("target_dir_path");
    nb::object join = global("os").attr("path").attr("join");
    nb::list out;
    for (nb::handle path : self.attr("source_path_list")) {
        check(!cut.is_none());
        out.append(join(target_dir, path.attr("replace")(cut, "")));
    }
    return out;
}

nb::object load_into(nb::handle self, nb::handle loader, const char* paths, const char* field) {
    auto [result, records] = unpack<2>(loader.attr("load")(self.attr(paths)));
    self.attr(field) = records;
    return result;
}

// Sends the one request, logs its outcome, and reports every listed source
// file with its size. A reply that is not a success raises with its message,
// so the manager records a failed transfer rather than a finished one.
void run_on_worker(nb::handle self, nb::handle request, const char* refusal) {
    nb::object result =
        self.attr("webs_gateway").attr("api_get_op_result")(request, "reconnect"_a = true, "auto_shutdown"_a = false);
    nb::object ok = result.attr("success");
    debug(self, (Text() << "Success : " << ok << " \n Msg : " << result.attr("msg")).done());
    if (!truthy(ok)) raise_text(PyExc_SystemError, (Text() << refusal << result.attr("msg")).done());
    nb::object records = self.attr("source_file_status_list");
    check(!records.is_none());
    nb::object report = self.attr("_send_file_transfer_info");
    for (nb::handle record : records) {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        report(record.attr("file_path"), record.attr("file_size"));
    }
}

}  // namespace

nb::object worker_to_same_worker_init(const Args& a) {
    nb::handle self = a[0];
    worker_to_same_worker_cell.super(self).attr("__init__")(a[3], a[4], a[5], a[6], a[7]);
    self.attr("webs_gateway") = a[1];
    self.attr("source_conn_conf") = a[2];
    return nb::none();
}

nb::object worker_to_same_worker_convert_source_paths_to_target_paths(const Args& a) {
    return worker_target_paths(a[0]);
}

nb::object worker_to_same_worker_load_source_file_status(const Args& a) {
    nb::handle self = a[0];
    return load_into(self, global("WorkerFileStatusLoader")(self.attr("webs_gateway")), "source_path_list",
                     "source_file_status_list");
}

nb::object worker_to_same_worker_load_target_file_status(const Args& a) {
    nb::handle self = a[0];
    return load_into(self, global("WorkerFileStatusLoader")(self.attr("webs_gateway")), "target_path_list",
                     "target_file_status_list");
}

nb::object worker_to_same_worker_transfer(const Args& a) {
    nb::handle self = a[0];
    nb::object request = global("CopyFilesRequest")("source_path_list"_a = self.attr("source_path_list"),
                                                    "target_dir_path"_a = self.attr("target_dir_path"),
                                                    "source_path_to_cut"_a = self.attr("source_path_to_cut"));
    run_on_worker(self, request, "Could not copy files on Worker. ");
    return nb::none();
}

nb::object node_to_cloud_init(const Args& a) {
    nb::handle self = a[0];
    node_to_cloud_cell.super(self).attr("__init__")(a[3], a[4], a[5], a[6], a[7]);
    self.attr("webs_gateway") = a[1];
    self.attr("target_conn_conf") = a[2];
    return nb::none();
}

nb::object node_to_cloud_convert_source_paths_to_target_paths(const Args& a) { return worker_target_paths(a[0]); }

nb::object node_to_cloud_load_source_file_status(const Args& a) {
    nb::handle self = a[0];
    return load_into(self, global("WorkerFileStatusLoader")(self.attr("webs_gateway")), "source_path_list",
                     "source_file_status_list");
}

nb::object node_to_cloud_load_target_file_status(const Args& a) {
    nb::handle self = a[0];
    nb::object loader = global("CloudFileStatusLoader")(self.attr("webs_gateway"), self.attr("target_conn_conf"));
    return load_into(self, loader, "target_path_list", "target_file_status_list");
}

nb::object node_to_cloud_transfer(const Args& a) {
    nb::handle self = a[0];
    nb::object conf = self.attr("target_conn_conf");
    int is_s3 = PyObject_IsInstance(conf.ptr(), global("S3ConnConf").ptr());
    if (is_s3 < 0) throw nb::python_error();
    check(is_s3 == 1);
    nb::object request = global("UploadWorkerFilesRequest")(
        "conn_conf"_a = conf, "source_path_list"_a = self.attr("source_path_list"),
        "target_dir_path"_a = self.attr("target_dir_path"), "source_path_to_cut"_a = self.attr("source_path_to_cut"));
    run_on_worker(self, request, "Could not upload Worker files to cloud. ");
    return nb::none();
}

}  // namespace nvx::file_transfer_route
