// The activity log and the success/error pair, plus the helpers every
// operation shares.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object bare_success() { return global("OPResult")("success"_a = true); }

nb::object class_logger(nb::handle self) {
    if (self.is_none()) return global("WorksheetManager").attr("logger");
    return self.attr("logger");
}

nb::object worksheet(nb::handle self) {
    nb::object ws = self.attr("ws");
    check(!ws.is_none());
    return ws;
}

nb::object guarded_failure(nb::handle self, nb::handle text, nb::python_error& e, Level level) {
    rethrow_unless_ordinary(e);
    Handling handling(e);
    nb::object logger = class_logger(self);
    logger.attr("log")(static_cast<int>(level), text, "exc_info"_a = true);
    return global("OPResult")("msg"_a = text, "exc_info"_a = true);
}

nb::object has_others_comment_in_activities(const Args&) { raise(PyExc_NotImplementedError, "has_others_comment_in_activities"); }

nb::object add_sys_log_loading_success(const Args&) { raise(PyExc_NotImplementedError, "add_sys_log_loading_success"); }

nb::object add_sys_log_success(const Args&) { raise(PyExc_NotImplementedError, "add_sys_log_success"); }

nb::object add_sys_log_err(const Args&) { raise(PyExc_NotImplementedError, "add_sys_log_err"); }

nb::object add_comment(const Args&) { raise(PyExc_NotImplementedError, "add_comment"); }

nb::object success(const Args&) { raise(PyExc_NotImplementedError, "success"); }

nb::object error(const Args&) { raise(PyExc_NotImplementedError, "error"); }

}  // namespace nvx::sheet_hub
