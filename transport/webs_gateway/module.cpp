// webs_gateway: the client side of the worker websocket. One class,
// WebSocketClient: one connection to one process of one worker machine.
// Loading the module makes the class and its shared logger, nothing else.
#include "webs_gateway.hpp"

namespace nvx::webs_gateway {

nb::handle Module;

void debug(nb::handle self, nb::handle text) { self.attr("logger").attr("debug")(text); }

void debug_with_exception(nb::handle self, const char* text) {
    self.attr("logger").attr("debug")(text, "exc_info"_a = true);
}

nb::object core_spec(const char* name) { return global("CoreSpec").attr(name); }

bool skips_logging(nb::handle request) {
    return contains(core_spec("REQUESTS_TO_SKIP_LOGGING"), request.attr("name"));
}

nb::object footer_get(nb::handle footer, const char* key) {
    nb::str k(key);
    if (!contains(footer, k)) return nb::none();
    return footer[k];
}

static void define_client(nb::module_& m) {
    nb::object none = nb::none();
    nb::object yes = nb::bool_(true), no = nb::bool_(false);
    ClassStatement c(m, "WebSocketClient");
    c.attr("logger", global("get_logger")(global("Log").attr("WEB_SOCKET")));
    c.def("__init__", {req("self"), req("node"), opt("process_id", none), opt("client_timeout_sec", none), opt("os_pid", -1)},
          {{"node", "CloudMachine"}, {"process_id", "Optional[int]"}, {"client_timeout_sec", "Optional[int]"},
           {"os_pid", "int"}},
          &client_init);
    c.def("reset_multi_part_state", {req("self")}, {}, &reset_multi_part_state);
    c.def("_get_certifi_cert_loc", {req("self")}, {{"return", "Optional[str]"}}, &get_certifi_cert_loc);
    c.def("connect", {req("self")}, {}, &connect);
    c.def("disconnect", {req("self")}, {}, &disconnect);
    c.def("_create_response_obj", {req("nvx_response_name"), req("nvx_response_dict")},
          {{"nvx_response_name", "str"}, {"nvx_response_dict", "dict"}, {"return", "NVXResponse"}},
          &create_response_obj, Kind::static_method);
    c.def("_send_message", {req("self"), req("message"), opt("footer_dict", none), opt("compress", none)},
          {{"footer_dict", "Optional[dict]"}, {"compress", "Optional[bool]"}}, &send_message);
    c.def("_api_primitive",
          {req("self"), req("request"), opt("reconnect", yes), opt("compress", none),
           opt("start_multi_part_app_to_node", no), opt("start_multi_part_node_to_app", no),
           opt("retry_connecting", yes)},
          {{"request", "NVXRequest"}, {"compress", "Optional[bool]"},
           {"return", "Tuple[Optional[str], Optional[dict], OPResult]"}},
          &api_primitive);
    c.def("api_get_response",
          {req("self"), req("request"), opt("reconnect", yes), opt("auto_shutdown", yes), opt("compress", none)},
          {{"request", "NVXRequest"}, {"return", "NVXResponse"}}, &api_get_response);
    c.def("api_get_op_result",
          {req("self"), req("request"), opt("reconnect", yes), opt("auto_shutdown", yes), opt("compress", none)},
          {{"request", "NVXRequest"}, {"return", "OPResult"}}, &api_get_op_result);
    c.def("api_get_str",
          {req("self"), req("request"), opt("reconnect", yes), opt("auto_shutdown", yes), opt("compress", none)},
          {{"request", "NVXRequest"}, {"return", "Tuple[Optional[str], OPResult]"}}, &api_get_str);
    c.def("api_get_df",
          {req("self"), req("request"), opt("reconnect", yes), opt("auto_shutdown", yes), opt("compress", none)},
          {{"request", "NVXRequest"}, {"return", "Tuple[Optional[pd.DataFrame], Optional[dict], OPResult]"}},
          &api_get_df);
    c.def("api_start_multipart_app_to_node", {req("self"), req("request"), opt("reconnect", yes), opt("compress", none)},
          {{"request", "NVXRequest"}, {"return", "OPResult"}}, &api_start_multipart_app_to_node);
    c.def("api_start_multipart_node_to_app", {req("self"), req("request"), opt("reconnect", yes), opt("compress", none)},
          {{"request", "NVXRequest"}, {"return", "OPResult"}}, &api_start_multipart_node_to_app);
    c.def("api_send_multipart_app_to_node", {req("self"), req("message"), opt("footer_dict", none), opt("compress", none)},
          {{"footer_dict", "Optional[dict]"}, {"compress", "Optional[bool]"}}, &api_send_multipart_app_to_node);
    c.def("api_stop_multipart_app_to_node", {req("self")}, {}, &api_stop_multipart_app_to_node);
    c.def("_verbose_log_op_result", {req("self"), req("op_result")}, {{"op_result", "OPResult"}},
          &verbose_log_op_result);
    c.def("_generate_path_for_node", {req("node_path"), req("client_path"), opt("client_path_to_cut", none)},
          {{"node_path", "str"}, {"client_path", "str"}, {"client_path_to_cut", "Optional[str]"}, {"return", "str"}},
          &generate_path_for_node, Kind::static_method);
    c.def("_generate_path_for_local", {req("node_path"), req("client_path"), opt("node_path_to_cut", none)},
          {{"node_path", "str"}, {"client_path", "str"}, {"node_path_to_cut", "Optional[str]"}, {"return", "str"}},
          &generate_path_for_local, Kind::static_method);
    c.def("api_upload_files",
          {req("self"), req("client_path_list"), req("node_dir_path"), opt("client_path_to_cut", none),
           opt("recursive", no), opt("skip_unmodified_files", yes)},
          {{"client_path_list", "List[str]"}, {"node_dir_path", "str"}, {"client_path_to_cut", "Optional[str]"}},
          &api_upload_files);
    c.def("_send_file_in_chunks", {req("self"), req("client_path"), req("path_for_node"), opt("modified_epoch", none)},
          {{"modified_epoch", "Optional[float]"}}, &send_file_in_chunks);
    c.def("_api_download_files_request_handler", {req("self"), req("file_data"), req("_"), req("footer_dict")},
          {{"_", "Optional[OPResult]"}, {"footer_dict", "Optional[dict]"}}, &api_download_files_request_handler);
    c.def("api_download_files",
          {req("self"), req("node_path_list"), req("client_dir_path"), opt("node_path_to_cut", none),
           opt("recursive", no), opt("skip_unmodified_files", yes)},
          {{"node_path_list", "List[str]"}, {"client_dir_path", "str"}, {"node_path_to_cut", "Optional[str]"}},
          &api_download_files);
    c.def("refresh_system_stat", {req("self")}, {{"return", "OPResult"}}, &refresh_system_stat);
    c.bind();
}

}  // namespace nvx::webs_gateway

NVX_MODULE(webs_gateway, m) {
    using namespace nvx::webs_gateway;
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("io") = nvx::import_module("io");
    m.attr("os") = nvx::import_module("os");
    m.attr("ssl") = nvx::import_module("ssl");
    m.attr("threading") = nvx::import_module("threading");
    m.attr("time") = nvx::import_module("time");
    nvx::from_import(m, "datetime", {"datetime"});
    nvx::from_import(m, "typing", {"List", "Optional", "Tuple"});
    nvx::from_import(m, "uuid", {"uuid4"});
    m.attr("websocket") = nvx::import_module("websocket");
    m.attr("lz4_frame") = nvx::import_module("lz4.frame");
    m.attr("pd") = nvx::import_module("pandas");
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "Err", "OPResult"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.engine_assist", {"DataFrameUtil"});
    nvx::from_import(m, "norvanecore.webs_format", {"APIFooter", "SysCmd"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"CloudMachine"});
    nvx::from_import(m, "norvanecore.api_base", {"NVXRequest", "NVXResponse", "EmptyResponse"});
    nvx::from_import(m, "norvanecore.api_def",
                     {"FileStatus", "GetFileStatusRequest", "GetFileStatusResponse", "UploadFilesRequest",
                      "DownloadFilesRequest", "GetSystemStatRequest", "GetSystemStatResponse"});
    nvx::from_import(m, "norvanecore.util", {"OSHelper"});
    nvx::from_import(m, "norvanecore.local_dataset", {"LocalDataset"});
    nvx::from_import(m, "norvanecore.instance_files_desk", {"InstanceFilesManager"});
    define_exchange_mark(m);
    define_client(m);
}
