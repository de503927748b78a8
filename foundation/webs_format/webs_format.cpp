// webs_format: the shared vocabulary of the worker websocket: system commands,
// statistics keys and port limits (SysCmd), and the message footer (APIFooter).
//
// A message is the body, then "<)(>" JSON footer "<)(>". The layout lives in the
// shared library (framing.hpp, framing.cpp), so the websocket gateway frames and
// splits messages in C++: framing::append_footer writes the footer with the
// support layer's JSON writer (a "<)(>" inside a value is written with its "<" as
// \u003c), and framing::locate finds it in a text (code units read in place),
// bytes or bytearray without copying or decoding the body. APIFooter binds both.
// The tests' reference is the plain-Python layout in tests/peers/framing.py.
#include "nvx/nvx.hpp"
#include "foundation/webs_format/framing.hpp"

namespace nvx::webs_format {

static void define_sys_cmd(nb::handle m) {
    ClassBuilder c(m, "SysCmd", nb::tuple(), nb::handle(),
                   "The system commands and statistics keys of the worker websocket, and its port and size limits.");
    c.attr("SYS_PROCESS_COUNT", nb::int_(1));
    for (const char* name :
         {"PING_SYS", "ACK", "ERROR_MSG", "REQ_HANDLER_UUID", "CREATE_PROCESS", "NEW_PROCESS_ID", "NEW_PROCESS_OS_PID",
          "KILL_PROCESS", "PROCESS_ID_TO_KILL", "KILL_YOURSELF", "GET_SYSTEM_STAT", "TOTAL_MEMORY", "FREE_MEMORY",
          "PROCESS_MEMORY_LIST", "MAX_PROCESS_COUNT", "DISK_TOTAL", "DISK_FREE", "CPU_CORES", "CREATE_EXT_SVC"})
        c.attr(name, nb::str(name));
    // The one constant whose wire value is not its name.
    c.attr("CREATE_EXT_SVC_NAME", nb::str("EXT_SVC_NAME"));
    for (const char* name : {"EXT_SVC_PORT", "CREATE_EXT_SVC_DARK_MODE", "CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE",
                             "CREATE_EXT_SVC_SINGLETON_PER_NODE", "CREATE_EXT_SVC_OPTIONS", "RESTART_NODE_SVC",
                             "CREATE_PLOT_SVC", "PLOT_TOKEN"})
        c.attr(name, nb::str(name));
    c.attr("MAX_SYS_DICT_SIZE", nb::int_(10000));
    c.attr("INTERNAL_PORT_RANGE_BEGIN", nb::int_(50000));
    c.attr("BC_MSG", nb::str("BC_MSG"));
    c.attr("BC_MSG_VAL", nb::str("BC_MSG_VAL"));
}

// The search window, read at each call as range() would take it.
static Py_ssize_t footer_window() {
    nb::object limit = global("CoreSpec").attr("API_MAX_MESSAGE_FOOTER_LEN");
    Py_ssize_t n = PyNumber_AsSsize_t(limit.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

static void define_api_footer(nb::handle m) {
    ClassBuilder c(m, "APIFooter", nb::tuple(), nb::handle(),
                   "The footer of a worker websocket message: its keys, and how it is written and found. A message\n"
                   "is the body, then the footer's JSON text between two \"<)(>\" separators.");
    c.attr("NO_BODY", nb::str(")NO_BODY("));
    for (const char* name : {"COMPRESSION",
                             "IS_STR_BEFORE_COMPRESSION",
                             "START_MULTI_PART_APP_TO_NODE",
                             "STOP_MULTI_PART_APP_TO_NODE",
                             "START_MULTI_PART_NODE_TO_APP",
                             "STOP_MULTI_PART_NODE_TO_APP",
                             "OP_RESULT",
                             "OP_RESULT_MSG",
                             "OP_RESULT_DETAILS",
                             "NODE_PATH",
                             "CLOUD_PATH",
                             "CLIENT_PATH",
                             "FILE_OPERATION",
                             "FILE_CHUNK",
                             "FILE_MODIFIED_EPOCH",
                             "CUSTOM_RESPONSE_DICT",
                             "DF_META",
                             "DF_DTYPE",
                             "DF_WORKER_ROWS",
                             "DF_TOTAL_ROWS",
                             "DF_TOTAL_ROWS_IS_ESTIMATED"})
        c.attr(name, nb::str(name));
    c.staticmethod(
        "generate", [](nb::handle footer_dict) { return framing::footer(footer_dict); }, "footer_dict"_a.none(),
        "Return the footer text for `footer_dict`: \"<)(>\", its JSON text, \"<)(>\" (a \"<)(>\" inside\n"
        "a value is written with its \"<\" escaped).");
    c.staticmethod(
        "locate", [](nb::handle message) { return framing::locate(message, footer_window()); }, "message"_a.none(),
        "Find the footer of a message (str, bytes or bytearray).\n\n"
        "Returns (footer dict, index of its opening separator), or (None, None) when the message does\n"
        "not end with the separator. Raises SystemError when the opening separator is not within\n"
        "CoreSpec.API_MAX_MESSAGE_FOOTER_LEN of the end, TypeError for another type of message and\n"
        "ValueError for a footer that is not JSON (or not UTF-8).");
}

}  // namespace nvx::webs_format

NVX_MODULE(webs_format, m) {
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec"});
    nvx::webs_format::define_sys_cmd(m);
    nvx::webs_format::define_api_footer(m);
}
