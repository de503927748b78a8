// The activity log and the issues of asynchronous operations: shown from what
// the handle holds, nothing is asked of the worker.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

NVX_DEF(get_ws_activity_log, "str", (self)) {
    nb::object text = worksheet(self).attr("get_activity_text")();
    return text.attr("replace")("\\n", "\n");
}

NVX_DEF(show_logs, "", (self), (raise_error_on_issues, "", true)) {
    nb::object ws = worksheet(self);
    Logger log = Logger::of(self);
    log.info("Displaying worker activity");
    nb::object states = global("ActivityState");
    nb::object successful = states.attr("SUCCESSFUL"), warning = states.attr("WARNING"),
               in_progress = states.attr("IN_PROGRESS");
    for (nb::handle entry : ws.attr("activity_log_list")) {
        nb::str line = (Text() << entry.attr("activity_text") << " (" << entry.attr("log_time") << ")").done();
        nb::object state = entry.attr("activity_state");
        if (equals(state, successful)) log.info(line);
        else if (equals(state, warning)) log.warning(line);
        else if (equals(state, in_progress)) log.error((Text() << "Still in progress: " << line).done());
        else log.error(line);
    }
    self.attr("show_issues")(raise_error_on_issues);
    return nb::none();
}

// The issues stay: each call logs, and raises for, the same ones again.
NVX_DEF(show_issues, "", (self), (raise_error_on_issues, "", true)) {
    nb::object issues = self.attr("async_op_issue_list");
    if (!truthy(issues)) return nb::none();
    Logger log = Logger::of(self);
    log.info("Showing issues:");
    for (nb::handle issue : issues) log.error(nb::object(issue.attr("msgs")));
    if (truthy(raise_error_on_issues)) {
        nb::object error = import_attr("norvanecore.exceptions", "ProcessExecutionError")();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
    }
    return nb::none();
}

}  // namespace nvx::proc_hub
