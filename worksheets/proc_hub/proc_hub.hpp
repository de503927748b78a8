// proc_hub's internal header: the helpers the operations share.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::proc_hub {

// ---------------------------------------------------------------------------
// Shared helpers (handle.cpp)
// ---------------------------------------------------------------------------
// self.sheet_hub, checked: an assertion failure without a message when it is None.
nb::object manager(nb::handle self);
// self.sheet_hub.ws, both checked the same way.
nb::object worksheet(nb::handle self);

// Raise type(prefix + str(result.msg) + " " + str(result.details)): an absent
// value is written "None" (the state refresh, the load, the frame fetch).
[[noreturn]] void raise_msg_details(PyObject* type, const char* prefix, nb::handle result);
// Raise type(prefix + str(result.msgs)) (the save, the worksheet save).
[[noreturn]] void raise_msgs(PyObject* type, const char* prefix, nb::handle result);

// A dict given as it is, as JSON text or as the path of a JSON file: text goes
// through util.JsonLoader.load_json, a value that is then not a dict raises
// ValueError(wrong_form).
nb::object dict_from(nb::handle value, const char* wrong_form);
// A connection in one of those forms: api_base.ConnConfFactory.create_or_get
// of the dict. The caller takes a ready ConnConf itself first where it
// accepts one (load).
nb::object conn_conf_from(nb::handle value, const char* wrong_connection);

// api_hub_glbl.get_response / get_op_result (looked up now) with the keywords
// webs_gateway = self.sheet_hub.webs_gateway (read now) and request.
nb::object get_response(nb::handle self, nb::handle request);
nb::object get_op_result(nb::handle self, nb::handle request);

// Step(StepType.<type>, params) and self.run_step(step): the one road of every
// data-preparation operation; returns None.
nb::object run_new_step(nb::handle self, const char* step_type, nb::handle params);

// The standard base64 of the text's UTF-8 bytes, as a text without line breaks.
nb::object code_block(nb::handle text);

// The module's clock and pause, read at each call: datetime.now() and sleep(seconds).
inline nb::object now() { return global("datetime").attr("now")(); }
inline void sleep_for(nb::handle seconds) { global("sleep")(seconds); }
// (now() - start).total_seconds(): the fractional seconds waited since `start`.
inline nb::object seconds_since(nb::handle start) {
    return checked(PyNumber_Subtract(now().ptr(), start.ptr())).attr("total_seconds")();
}

}  // namespace nvx::proc_hub
