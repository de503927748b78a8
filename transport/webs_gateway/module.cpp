// webs_gateway: the client side of the worker websocket. One class,
// WebSocketClient: one connection to one process of one worker machine.
// Loading the module makes the class and its shared logger, nothing else.
// Sources by concern: connection.cpp, exchange.cpp, typed_calls.cpp, streams.cpp,
// transfers.cpp, system_stat.cpp, exchange_mark.cpp (webs_gateway.hpp).
//
// It frames and splits messages with foundation/webs_format/framing.hpp and
// compresses with lz4.frame (the compressor's bytearray takes the footer in
// place; a view handed to lz4 is released before the text it reads can go). The
// connection is websocket-client's, reached through Python calls and read with
// recv_data(); a close frame is a closed connection. A message's frame is what
// the library's send would write, made and masked here (its send masks in
// Python: 70 ms for 8 MB) and written by the connection's own _send under its
// send lock; a connection that is not the library's own WebSocket, or whose
// send, mask function or trace is not the library's default, gets send() itself.
// connect opens it with redirect_limit=0 (the library would follow a redirect
// of the upgrade anywhere, bearer header and all) and a class_ maker that keeps
// the library's connection object; a refused upgrade's exception shows the
// bearer token as "***". The upgrade is websocket-client's own request, not
// nvx::http_send's.
// Downloads stay inside their folder (commonpath of normalised absolute paths).
//
// Every client carries an exchange mark (ExchangeMark): each exchange, send,
// stream stop, transfer, connect and disconnect enters it and never waits for
// another; the worker process's heartbeat holds it alone with try_hold(), only
// while nothing is in progress, so no heartbeat overlaps an exchange that awaits
// its reply. Other threads wait for its release() without a lock time-out
// (Ctrl-C heard every 50 ms); the holder's own nested calls pass. It is a
// std::mutex with a condition variable, held for no Python call.
#include "webs_gateway.hpp"

namespace nvx::webs_gateway {

nb::object core_spec(const char* name) { return global("CoreSpec").attr(name); }

bool skips_logging(nb::handle request) { return contains(core_spec("REQUESTS_TO_SKIP_LOGGING"), request.attr("name")); }

nb::object footer_get(nb::handle footer, const char* key) {
    nb::str k(key);
    if (!contains(footer, k)) return nb::none();
    return footer[k];
}

static void define_client(nb::module_& m) {
    ClassStatement c(m, "WebSocketClient", {},
                     "The websocket client of one process of one worker: requests, streams and file transfers.\n"
                     "\n"
                     "WebSocketClient(node, process_id=None, client_timeout_sec=None, os_pid=-1); it connects at its\n"
                     "first request, not when made.");
    c.attr("logger", global("get_logger")(global("Log").attr("WEB_SOCKET")));
    c.def("__init__", "client_init"_def);
    c.def("reset_multi_part_state", "Clear the state of multi-part streams (flags, handler, download folder).");
    c.def("_get_certifi_cert_loc", "get_certifi_cert_loc"_def);
    c.def("connect", "Open a new connection to the worker process; failures raise.");
    c.def("disconnect", "Close the connection, when one is open.");
    c.def("_create_response_obj", "create_response_obj"_def, Kind::static_method);
    c.def("_send_message", "send_message"_def);
    c.def("_api_primitive", "api_primitive"_def);
    c.def("api_get_response",
          "Send ``request`` and return the worker's reply record (an EmptyResponse with an error result when\n"
          "the exchange fails).\n"
          "\n"
          "``reconnect`` retries a refused or lost connection; ``auto_shutdown`` closes the connection after\n"
          "the call; ``compress`` forces compression on or off (None: by size).");
    c.def("api_get_op_result",
          "Send ``request`` and return the OPResult of the reply (an error result when the exchange fails).\n"
          "\n"
          "``reconnect`` retries a refused or lost connection; ``auto_shutdown`` closes the connection after\n"
          "the call; ``compress`` forces compression on or off (None: by size).");
    c.def("api_get_str",
          "Send ``request`` and return (reply text or None, OPResult).\n"
          "\n"
          "``reconnect`` retries a refused or lost connection; ``auto_shutdown`` closes the connection after\n"
          "the call; ``compress`` forces compression on or off (None: by size).");
    c.def("api_get_df",
          "Send ``request`` and return (data frame or None, frame metadata or None, OPResult).\n"
          "\n"
          "``reconnect`` retries a refused or lost connection; ``auto_shutdown`` closes the connection after\n"
          "the call; ``compress`` forces compression on or off (None: by size).");
    c.def("api_start_multipart_app_to_node",
          "Start a stream of parts from this side to the worker with ``request``; return the OPResult.");
    c.def("api_start_multipart_node_to_app",
          "Start a stream of parts from the worker with ``request`` and hand each part to\n"
          "``multi_part_node_to_app_receive_handler`` until the worker ends it; return the OPResult.");
    c.def("api_send_multipart_app_to_node",
          "Send one part ``message`` (with ``footer_dict``) of a stream to the worker.");
    c.def("api_stop_multipart_app_to_node", "End the stream to the worker and close the connection.");
    c.def("_verbose_log_op_result", "verbose_log_op_result"_def);
    c.def("_generate_path_for_node", "generate_path_for_node"_def, Kind::static_method);
    c.def("_generate_path_for_local", "generate_path_for_local"_def, Kind::static_method);
    c.def("api_upload_files",
          "Upload local files and folders in chunks to the worker folder ``node_dir_path``.\n"
          "\n"
          "``client_path_to_cut`` is the leading part of the local paths left out on the worker; ``recursive``\n"
          "walks sub-folders; ``skip_unmodified_files`` leaves out files the worker holds unchanged.");
    c.def("_send_file_in_chunks", "send_file_in_chunks"_def);
    c.def("_api_download_files_request_handler", "api_download_files_request_handler"_def);
    c.def("api_download_files",
          "Download files and folders of the worker into the local folder ``client_dir_path``.\n"
          "\n"
          "``node_path_to_cut`` is the leading part of the worker paths left out locally; ``recursive`` walks\n"
          "sub-folders; ``skip_unmodified_files`` leaves out files whose local copy is unchanged.");
    c.def("refresh_system_stat",
          "Ask the worker for its system statistics and version and write them into ``node``; return the\n"
          "OPResult. Raises TimeoutError when the client's lock cannot be taken in time.");
    c.bind();
}

}  // namespace nvx::webs_gateway

NVX_MODULE(webs_gateway, m) {
    using namespace nvx::webs_gateway;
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
