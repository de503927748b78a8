// Saving the data on the worker and the worksheet file, and finding files beside the callers' sources.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

NVX_DEF(save_ws, "", (self), (file_path, "str"), (sampling_method, "Optional[str]", "TOP"),
        (sample_size, "Optional[int]", 1000)) {
    nb::object conn_conf = global("LocalDatasetConnConf")(
        "file_path"_a = file_path, "sampling_method"_a = sampling_method, "sample_size"_a = sample_size);
    nb::object result = manager(self).attr("save_ws")(conn_conf);
    // The manager catches a failed write and only logs it; the caller must not
    // go on believing the worksheet file is there.
    if (!truthy(result.attr("success"))) raise_msgs(PyExc_SystemError, "Couldn't save worksheet. Error: ", result);
    return nb::none();
}

NVX_DEF(save_on_node, "", (self), (conn_conf)) {
    nb::object request = global("ExportDataRequest")("source_conn_conf"_a = nb::none(), "conn_conf"_a = conn_conf,
                                                     "eng_conf"_a = nb::none(), "step_dict_list"_a = nb::none());
    nb::object result = get_op_result(self, request);
    if (!truthy(result.attr("success"))) raise_msgs(PyExc_SystemError, "Couldn't save data. Error: ", result);
    return nb::none();
}

NVX_DEF(get_file_path_in_caller_stack, "str", (file_name_or_sub_path, "Optional[str]")) {
    nb::handle name = file_name_or_sub_path;
    check(!name.is_none(), "No file name provided to find in caller stack");
    nb::object path = global("os").attr("path");
    nb::object exists = path.attr("exists");
    if (truthy(exists(name))) return nb::borrow(name);
    // Every entry, innermost first: the innermost is the user's own code (this
    // operation adds no interpreted frame), so a file beside the user's script
    // is found wherever the script was started from.
    nb::object dirname = path.attr("dirname"), join = path.attr("join");
    for (nb::handle entry : import_attr("inspect", "stack")(0)) {
        nb::object candidate = join(dirname(entry.attr("filename")), name);
        if (truthy(exists(candidate))) return candidate;
    }
    raise_text(PyExc_FileNotFoundError,
               (Text() << name << " could not be located in any directory in the caller stack").done());
}

NVX_DEF(save, "", (self), (connection, "dict | str"), (timeout_min, "", 600)) {
    nb::object hub = manager(self);
    if (hub.attr("node").is_none()) raise(PyExc_ConnectionError, "save() requires a Worker and no Worker defined.");
    if (connection.is_none()) raise(PyExc_ValueError, "Please provide a connection to save");
    nb::object target =
        conn_conf_from(connection, "Wrong connection. Please provide a dict, json string or path to a json file");
    self.attr("wait_until_done")("timeout_min"_a = timeout_min);
    self.attr("_save_on_node")("conn_conf"_a = target);
    // The export goes on after the reply: return once the worker is free again.
    self.attr("wait_until_done")("timeout_min"_a = timeout_min);
    return nb::none();
}

}  // namespace nvx::proc_hub
