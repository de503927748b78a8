// The process handle itself: construction, identity, printing, the context
// manager and the finaliser, and the helpers every operation shares.
#include "proc_hub.hpp"

#include "nvx/listing.hpp"

namespace nvx::proc_hub {

using namespace nb::literals;

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

nb::object manager(nb::handle self) {
    nb::object hub = self.attr("sheet_hub");
    check(!hub.is_none());
    return hub;
}

nb::object worksheet(nb::handle self) {
    nb::object ws = manager(self).attr("ws");
    check(!ws.is_none());
    return ws;
}

void raise_msg_details(PyObject* type, const char* prefix, nb::handle result) {
    raise_text(type, (Text() << prefix << result.attr("msg") << " " << result.attr("details")).done());
}

void raise_msgs(PyObject* type, const char* prefix, nb::handle result) {
    raise_text(type, (Text() << prefix << result.attr("msgs")).done());
}

nb::object dict_from(nb::handle value, const char* wrong_form) {
    nb::object d = nb::borrow(value);
    if (PyUnicode_Check(d.ptr())) d = global("JsonLoader").attr("load_json")(d);
    if (!PyDict_Check(d.ptr())) raise(PyExc_ValueError, wrong_form);
    return d;
}

nb::object conn_conf_from(nb::handle value, const char* wrong_connection) {
    return global("ConnConfFactory").attr("create_or_get")(dict_from(value, wrong_connection));
}

nb::object get_response(nb::handle self, nb::handle request) {
    nb::object gateway = manager(self).attr("webs_gateway");
    return global("api_hub_glbl").attr("get_response")("webs_gateway"_a = gateway, "request"_a = request);
}

nb::object get_op_result(nb::handle self, nb::handle request) {
    nb::object gateway = manager(self).attr("webs_gateway");
    return global("api_hub_glbl").attr("get_op_result")("webs_gateway"_a = gateway, "request"_a = request);
}

nb::object run_new_step(nb::handle self, const char* step_type, nb::handle params) {
    nb::object step = global("Step")(global("StepType").attr(step_type), params);
    self.attr("run_step")(step);
    return nb::none();
}

nb::object code_block(nb::handle text) {
    // str.encode itself: a value that is not text (bytes, a number) fails with the interpreter's TypeError.
    nb::object utf8_bytes = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("encode")(text, "utf-8");
    nb::object encoded = global("base64").attr("b64encode")(utf8_bytes);
    return encoded.attr("decode")("utf-8");
}

// ---------------------------------------------------------------------------
// Construction and identity
// ---------------------------------------------------------------------------

// The fields in their order. The machine is kept only by the manager; the
// process ids only by its gateway, read through the properties.
NVX_DEF(process_init, "", (self), (node, "CloudMachine"), (worker, "Worker")) {
    self.attr("worker") = worker;
    self.attr("sheet_hub") = global("WorksheetManager")("node"_a = node);
    self.attr("async_op_issue_list") = nb::list();
    self.attr("alive") = nb::bool_(false);
    self.attr("_heart_beat_failure_count") = nb::int_(0);
    self.attr("_Process__create_model_response") = nb::none();
    return nb::none();
}

NVX_DEF(proc_id, "int", (self)) {
    nb::object gateway = self.attr("sheet_hub").attr("webs_gateway");
    if (truthy(gateway)) {
        nb::object id = gateway.attr("process_id");
        if (truthy(id)) return id;
    }
    return nb::int_(-1);
}

// Whatever the gateway holds, None included: only a missing gateway gives -1.
NVX_DEF(os_pid, "int", (self)) {
    nb::object gateway = self.attr("sheet_hub").attr("webs_gateway");
    if (truthy(gateway)) return gateway.attr("os_pid");
    return nb::int_(-1);
}

NVX_DEF(load_conn_conf, "ConnConf | None", (self)) {
    return self.attr("sheet_hub").attr("ws").attr("load_step_conn_conf");
}

NVX_DEF(conn_info, "str", (self)) {
    nb::object conn = self.attr("conn_conf");
    if (truthy(conn)) return conn.attr("friendly_long_desc");
    return nb::str("");
}

NVX_DEF(worker_name, "str", (self)) {
    nb::object node = self.attr("sheet_hub").attr("node");
    if (truthy(node)) return node.attr("name");
    return nb::str("");
}

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

NVX_DEF(get_csv_header, "str", (self)) { return nb::str("proc_id,os_pid,alive,conn_info,worker_name"); }

NVX_DEF(to_str, "str", (self)) {
    return listing::line({{self.attr("proc_id")},
                          {self.attr("os_pid")},
                          {self.attr("alive")},
                          {self.attr("conn_info")},
                          {self.attr("worker_name")}});
}

NVX_DEF(to_repr, "", (self)) { return listing::representation(self, "Addon", true); }

// ---------------------------------------------------------------------------
// The context manager and the finaliser: both kill synchronously.
// ---------------------------------------------------------------------------

NVX_DEF(enter, "", (self)) { return nb::borrow(self); }

// The block's exception is never suppressed: None is returned.
NVX_DEF(exit_block, "", (self), (args, "", nvx::star)) {
    self.attr("kill")();
    return nb::none();
}

// A failure of kill here reaches the interpreter's report of errors in
// finalisers, never a caller. A handle whose construction failed before its
// fields were set never opened a process: there is nothing to kill.
NVX_DEF(finalise, "", (self)) {
    if (!has_attr(self, "alive")) return nb::none();
    self.attr("kill")();
    return nb::none();
}

NVX_DEF(get_eng, "NVXEng", (df)) { return global("NVXEng").attr("get_eng")(df); }

}  // namespace nvx::proc_hub
