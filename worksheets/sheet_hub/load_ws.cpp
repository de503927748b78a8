// Loading the worksheet file (a worker's file through its local mirror), the
// step migration, the code-friendly name and deletion.
#include "sheet_hub.hpp"
#include "worker_folder.hpp"

namespace nvx::sheet_hub {

namespace {

// The worker file downloaded into its mirror folder; the local path the
// transfer reported for it.
nb::object download_worker_file(nb::handle self, nb::handle conn_conf) {
    nb::object file_path = conn_conf.attr("file_path");
    // An empty path is refused here just as None is, before the worker is looked at or any
    // transfer is set up.
    check_that([&] { return truthy(file_path); });
    nb::object node = self.attr("node");
    check_that([&] { return truthy(node); });
    nb::object target_dir =
        worker_folder_path(global("CoreSpec").attr("SYNC_DOWNLOAD_FOLDER_IN_LOCAL"), node, file_path, true);
    nb::object factory = import_attr("norvanecore.file_transfer_desk", "FileTransferManagerFactory");
    nb::object manager = factory.attr("create_download_from_worker_file_transfer_manager")(
        "file_path"_a = file_path, "target_dir_path"_a = target_dir, "node"_a = node);
    // The order counts: get_ready comes before transfer, and the handler with its file statuses is
    // read only once the transfer has returned.
    manager.attr("get_ready")();
    manager.attr("transfer")();
    nb::object handler = manager.attr("handler");
    check(!handler.is_none());
    nb::object statuses = handler.attr("target_file_status_list");
    // An empty status list counts as a failed download, and this check is also what makes index 0
    // below valid.
    check_that([&] { return truthy(statuses); },
               [&] {
                   return (Text() << "Unable to download file(s) : "
                                  << nb::repr(manager.attr("file_transfer_def").attr("source_path_list"))
                                  << " from node")
                       .done();
               });
    nb::object local_path = nb::object(statuses[0]).attr("file_path");
    self.attr("_create_webs_gateway_if_needed")();
    return local_path;
}

// pandas read_csv of one data member: the stream, the encoding and the row limit only.
nb::object read_frame(nb::handle stream, nb::handle row_limit) {
    // A row limit of None reads the whole stream; 500 reads the first 500 data rows, the header
    // line not counted.
    return global("pd").attr("read_csv")(stream, "encoding"_a = "utf-8", "nrows"_a = row_limit);
}

}  // namespace

// Retyped steps are the same objects, edited in place and kept in order; only the list around them
// is new. A second run finds no old type left to change.
NVX_DEF(clean_and_migrate_steps, "", (self)) {
    nb::object steps = worksheet(self).attr("step_list");
    nb::object step_type = global("StepType");
    nb::object old_sql = step_type.attr("NODE_RUN_SQL"), sql = step_type.attr("RUN_SQL");
    nb::list migrated;
    for (nb::handle step : steps) {
        if (step.attr("step_type").equal(old_sql)) step.attr("step_type") = sql;
        migrated.append(step);
    }
    worksheet(self).attr("step_list") = migrated;
    return nb::none();
}

// The whole body runs inside guarded, so a failed check or an unsupported connection type comes
// back as an error OPResult, not as an exception. The local path is settled first, then the
// record, the steps and the two frames.
NVX_DEF(load_ws, "OPResult", (self), (source_conn_conf, "ConnConf")) {
    nb::handle source = source_conn_conf;
    return guarded(
        self, "Could not load Worksheet",
        [&] {
            nb::object local_path;
            if (is_instance(source, global("LocalDatasetConnConf"))) {
                local_path = source.attr("file_path");
            } else if (is_instance(source, global("WorkerFileConnConf"))) {
                local_path = download_worker_file(self, source);
            } else {
                raise_text(PyExc_NotImplementedError,
                           (Text() << "Loading Norvane AI worksheet from "
                                   << nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(source.ptr())))
                                   << " is not supported yet")
                               .done());
            }
            nb::object sample_size = source.attr("sample_size");
            nb::object row_limit = nb::none();
            // None and 0 skip the comparison and a negative size fails it, so each of them means
            // no limit; 500 limits each of the two frames to 500 rows.
            if (truthy(sample_size)) {
                int positive = PyObject_RichCompareBool(sample_size.ptr(), nb::int_(0).ptr(), Py_GT);
                // The comparison answers 1, 0 or -1; -1 means that Python raised, as for a text
                // compared with 0, and that pending exception has to be passed on.
                if (positive < 0) throw nb::python_error();
                if (positive) row_limit = sample_size;
            }
            check_that([&] { return truthy(local_path); });

            nb::object ws_file = global("WsFile").attr("read_ws_file")(local_path);
            nb::object ws_data_dict = ws_file.attr("ws_data_dict");
            check(!ws_data_dict.is_none());
            // An unreadable file or a missing record fails above this line, with the manager's
            // former worksheet still in place. The step migration comes after the assignment
            // because it works on the manager's current worksheet.
            self.attr("ws") = global("Worksheet").attr("create_from_dict")(ws_data_dict);
            self.attr("clean_and_migrate_steps")();

            nb::object ws = self.attr("ws");
            nb::object original = ws_file.attr("original_data_bytes_io");
            if (!original.is_none()) {
                ws.attr("original_df") = read_frame(original, row_limit);
                ws.attr("keep_original_df") = nb::bool_(true);
                // The raw bytes go as soon as their frame exists.
                original = nb::object();
                // Both references must go, the local one and the file record's; either one left
                // would keep the buffer alive while the present data is parsed.
                nb::delattr(ws_file, "original_data_bytes_io");
            } else {
                ws.attr("original_df") = global("pd").attr("DataFrame")();
                ws.attr("keep_original_df") = nb::bool_(false);
            }
            nb::object present = ws_file.attr("present_data_bytes_io");
            if (!present.is_none()) {
                ws.attr("df") = read_frame(present, row_limit);
                present = nb::object();
                nb::delattr(ws_file, "present_data_bytes_io");
            }
            return nvx::success();
        },
        Level::debug);
}

// tab_name starts as None and is handed on as it is, with "Sheet" as the fallback name.
NVX_DEF(get_code_friendly_ws_name, "str", (self)) {
    return global("PythonModuleNameValidator")
        .attr("get_clean_module_name")(self.attr("tab_name"), "default_name"_a = "Sheet");
}

NVX_DEF(delete_ws, "", (self)) {
    worksheet(self).attr("delete")();
    return nb::none();
}

}  // namespace nvx::sheet_hub
