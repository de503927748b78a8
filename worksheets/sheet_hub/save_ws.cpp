// Saving the worksheet file: on the local disk, or staged locally and
// uploaded into the worker's folder.
#include "sheet_hub.hpp"
#include "worker_folder.hpp"

namespace nvx::sheet_hub {

namespace {

// The frame's rows as CSV in a text buffer rewound to its start, or None
// when the frame is absent, has no rows or its sample has none.
nb::object sampled_csv(nb::handle df, nb::handle sampling_method, nb::handle sample_size) {
    if (df.is_none() || !greater(df.attr("shape")[0], nb::int_(0))) return nb::none();
    nb::object sample =
        global("WrangleC")
            .attr("sample")("df"_a = df, "sampling_method"_a = sampling_method, "sample_size"_a = sample_size);
    if (!greater(sample.attr("shape")[0], nb::int_(0))) return nb::none();
    nb::object buffer = import_attr("io", "StringIO")();
    sample.attr("to_csv")(buffer, "index"_a = false, "encoding"_a = "utf-8");
    buffer.attr("seek")(0);
    return buffer;
}

}  // namespace

NVX_DEF(replace_home_dir, "", (self)) {
    nb::object steps = worksheet(self).attr("step_list");
    nb::object step_type = global("StepType");
    nb::object load = step_type.attr("LOAD"), save = step_type.attr("SAVE");
    nb::object conn_conf_key = global("StepParam").attr("CONN_CONF");
    // The length is read anew: a step's own code (its __eq__, an attribute) may change the list.
    for (size_t i = 0; i < nb::len(steps); ++i) {
        nb::object step = steps[i];
        nb::object kind = step.attr("step_type");
        if (!kind.equal(load) && !kind.equal(save)) continue;
        nb::object conn_conf = step.attr("get_conn_conf")();
        if (conn_conf.is_none() || !is_instance(conn_conf, global("LocalDatasetConnConf"))) continue;
        nb::object home = str(home_dir());
        nb::object file_path = conn_conf.attr("file_path");
        check_that([&] { return truthy(file_path); });
        if (!truthy(file_path.attr("startswith")(home))) continue;
        conn_conf.attr("file_path") = file_path.attr("replace")(home, "~", 1);
        step.attr("step_params")[conn_conf_key] = conn_conf;
        steps[i] = step;
    }
    return nb::none();
}

NVX_DEF(filter_auth_from_steps, "", (self)) {
    nb::object steps = worksheet(self).attr("step_list");
    nb::object predict = global("StepType").attr("PREDICT_API");
    nb::object token_key = global("StepParam").attr("PREDICT_API_TOKEN");
    // The length is read anew: a step's own code (its __eq__, an attribute) may change the list.
    for (size_t i = 0; i < nb::len(steps); ++i) {
        nb::object step = steps[i];
        if (!step.attr("step_type").equal(predict)) continue;
        step.attr("step_params")[token_key] = nb::none();
        steps[i] = step;
    }
    return nb::none();
}

NVX_DEF(save_ws_to_local_path, "OPResult", (self), (file_path, "str"),
        (sampling_method, "Optional[str]", nvx::none_value), (sample_size, "Optional[int]", nvx::none_value),
        (include_data, "bool", true)) {
    return guarded(self, "Could not save Worksheet", [&] {
        self.attr("_replace_home_dir")();
        nb::object ws = worksheet(self);
        self.attr("_filter_auth_from_steps")();
        nb::object ws_data_json = import_attr("json", "dumps")(ws.attr("get_trimmed_ws_for_json")(), "indent"_a = 2,
                                                               "default"_a = ws.attr("json_converter"));
        nb::object original_csv = nb::none(), present_csv = nb::none();
        if (truthy(include_data)) {
            original_csv = sampled_csv(ws.attr("original_df"), sampling_method, sample_size);
            ws = worksheet(self);
            present_csv = sampled_csv(ws.attr("df"), sampling_method, sample_size);
        }
        global("WsFile").attr("save_ws_file")("path"_a = file_path, "ws_data_json"_a = ws_data_json,
                                              "original_df_str_io"_a = original_csv,
                                              "present_df_str_io"_a = present_csv);
        Logger::of(self).debug("Completed saving Worksheet");
        return nvx::success(nb::str("Completed saving Worksheet"));
    });
}

namespace {

// Whether the listing holds each target path with the size of the local file.
bool lists_whole(nb::handle statuses, nb::handle target_paths, nb::handle local) {
    if (statuses.is_none()) return false;
    nb::object size = global("os").attr("path").attr("getsize")(local);
    for (nb::handle target : target_paths) {
        bool found = false;
        for (nb::handle status : statuses)
            if (status.attr("file_path").equal(target)) {
                found = status.attr("file_size").equal(size);
                break;
            }
        if (!found) return false;
    }
    return true;
}

}  // namespace

NVX_DEF(save_ws, "OPResult", (self), (dest_conn_conf, "ConnConf"), (include_data, "bool", true)) {
    nb::handle dest = dest_conn_conf;
    nb::object path, worker_path;
    bool to_worker = false;
    if (is_instance(dest, global("LocalDatasetConnConf"))) {
        path = dest.attr("file_path");
        Logger::of(self).debug((Text() << "Saving Worksheet to " << path).done());
    } else if (is_instance(dest, global("WorkerFileConnConf"))) {
        check_that([&] { return truthy(self.attr("node")); });
        worker_path = dest.attr("file_path");
        check_that([&] { return truthy(worker_path); });
        // Refused here, before the activity is recorded, when it would leave the worker's folder.
        path = worker_folder_path(global("CoreSpec").attr("SYNC_UPLOAD_FOLDER_IN_LOCAL"), self.attr("node"),
                                  worker_path, false);
        to_worker = true;
    } else {
        raise(PyExc_NotImplementedError, "Saving worksheets to cloud locations is not supported yet");
    }
    self.attr("add_sys_log_success")((Text() << "Saving to " << dest.attr("friendly_desc")).done());
    check_that([&] { return truthy(path); });
    nb::object result =
        self.attr("save_ws_to_local_path")("file_path"_a = path, "sampling_method"_a = dest.attr("sampling_method"),
                                           "sample_size"_a = dest.attr("sample_size"), "include_data"_a = include_data);
    if (!truthy(result.attr("success")) || !to_worker) return result;

    try {
        nb::object factory = import_attr("norvanecore.file_transfer_desk", "FileTransferManagerFactory");
        nb::object manager = factory.attr("create_upload_to_worker_file_transfer_manager")(
            "file_path"_a = path, "target_dir_path"_a = global("os").attr("path").attr("dirname")(worker_path),
            "node"_a = self.attr("node"));
        manager.attr("get_ready")();
        nb::object transferred = manager.attr("transfer")();
        nb::object handler = manager.attr("handler");
        require(!handler.is_none());
        nb::object node = self.attr("node");
        require(!node.is_none());
        require(truthy(handler.attr("target_file_status_list")),
                (Text() << "Unable to upload file : " << path << " to node : " << node.attr("name")).done());
        // The transfer's own account of its failure (the file and the worker's reason) is the save's.
        if (!truthy(transferred.attr("success"))) raise_text(PyExc_AssertionError, nb::str(transferred.attr("msg")));
        // Saved only once the worker lists the file whole: the listing taken
        // before the upload says nothing of what the worker kept.
        require(truthy(handler.attr("load_target_file_status")().attr("success")) &&
                    lists_whole(handler.attr("target_file_status_list"), handler.attr("target_path_list"), path),
                (Text() << "Unable to upload file : " << path << " to node : " << node.attr("name")
                        << " (the worker does not list it whole after the upload)")
                    .done());
        return global("OPResult")("success"_a = true,
                                  "msg"_a =
                                      (Text() << "Worksheet successfully saved to location : " << worker_path).done());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        return global("OPResult")("error"_a = true,
                                  "msg"_a = (Text() << "Save to location : " << worker_path << " failed.").done(),
                                  "exc_info"_a = true);
    }
}

}  // namespace nvx::sheet_hub
