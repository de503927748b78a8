// The worksheet state from the worker, running steps and the recorded steps.
// The recorded steps are sheet_hub.ws.step_list throughout: the list run_step
// appends to and the state refresh replaces is the one that is shown,
// deleted from, replayed and reset, so the numbers shown are the numbers taken.
#include "proc_hub.hpp"

#include <string>

namespace nvx::proc_hub {

using namespace nb::literals;

namespace {

// The reply's result, None when it has none (the check below fails then).
nb::object result_of(nb::handle response) { return getattr_or(response, "op_result", nb::none()); }

}  // namespace

NVX_DEF(refresh_node_ws_state, "", (self), (wait_for_free_sec, "float", 600.0)) {
    nb::object request_type = import_attr("norvanecore.api_def", "GetWSStateRequest");
    (void)import_attr("norvanecore.api_def", "GetWSStateResponse");
    nb::object request = request_type("wait_for_free_sec"_a = wait_for_free_sec);
    nb::object hub = manager(self);
    nb::object response = get_response(self, request);
    nb::object op_result = result_of(response);
    check(!op_result.is_none());
    if (!truthy(op_result.attr("success")))
        raise_msg_details(PyExc_SystemError, "Could not load state from Worker. ", op_result);

    // A successful reply that is no state (an empty one, another record) has
    // no busy flag: that fails here, before the recorded steps are touched.
    nb::object busy = response.attr("busy");
    nb::object steps = nb::list();
    nb::object step_dicts = response.attr("step_dict_list");
    if (!step_dicts.is_none()) steps = hub.attr("get_steps_from_dict")(step_dicts);
    // The worker's list wins, also when it sends none.
    manager(self).attr("update_steps")("new_step_list"_a = steps);
    nb::object issues = response.attr("async_op_issues_json_list");
    if (!issues.is_none()) {
        nb::object issue_list = self.attr("async_op_issue_list");
        nb::object from_json = global("OPResult").attr("from_json");
        for (nb::handle text : issues) issue_list.attr("append")(from_json(text));
    }
    return busy;
}

NVX_DEF(run_step, "", (self), (step, "Step"), (record_step, "", true)) {
    nb::list one;
    one.append(step);
    nb::object result = manager(self).attr("run_step_list_on_node")("step_list"_a = one);
    if (truthy(result.attr("success"))) {
        if (truthy(record_step)) worksheet(self).attr("step_list").attr("append")(step);
        manager(self).attr("add_sys_log_success")(step.attr("get_friendly_name")());
        return nb::none();
    }
    Text text;
    text << "Error occurred while running step: ";
    nb::object msg = result.attr("msg");
    if (!msg.is_none()) text << msg;
    nb::object details = result.attr("details");
    if (truthy(details)) text << "\n" << details;
    raise_text(PyExc_SystemError, text.done());
}

NVX_DEF(show_recorded_steps, "", (self)) {
    nb::object steps = worksheet(self).attr("step_list");
    long long number = 0;
    for (nb::handle step : steps) {
        ++number;
        print_line(Stream::out, (Text() << std::to_string(number) << ") " << step.attr("get_friendly_name")()).done());
    }
    return nb::none();
}

// Numbers are positions before the call. Every number is checked before any
// step is dropped, also where no position is left to compare it with (an
// empty list, every step already matched), so a refused number always leaves
// the list as it was.
NVX_DEF(delete_recorded_steps, "", (self), (args, "", nvx::star)) {
    nb::object ws = worksheet(self);
    nb::tuple numbers = nb::borrow<nb::tuple>(args);
    nb::list steps = nb::borrow<nb::list>(checked(PySequence_List(ws.attr("step_list").ptr())));
    const size_t n = nb::len(steps);
    nb::object count = nb::int_(n), one = nb::int_(1);
    for (nb::handle number : numbers) {
        nb::object whole = checked(PyNumber_Long(number.ptr()));
        if (!equals(whole, number) || less(whole, one) || less(count, whole))
            raise(PyExc_AttributeError, "Step number needs to be between 1 and " + std::to_string(n));
    }
    nb::list kept;
    for (size_t p = 1; p <= n; ++p) {
        check_signals();  // many steps times many numbers: Ctrl-C still ends it
        nb::object position = nb::int_(p);
        bool dropped = false;
        for (size_t i = 0; i < numbers.size() && !dropped; ++i) dropped = equals(numbers[i], position);
        if (!dropped) kept.append(steps[p - 1]);
    }
    ws.attr("step_list") = kept;
    return nb::none();
}

// An empty replay list on the same worksheet record: its frame and log stay.
NVX_DEF(reset_recorded_steps, "", (self)) {
    worksheet(self).attr("step_list") = nb::list();
    return nb::none();
}

NVX_DEF(run_recorded_steps, "", (self)) {
    nb::list steps = nb::borrow<nb::list>(checked(PySequence_List(worksheet(self).attr("step_list").ptr())));
    for (nb::handle step : steps) self.attr("run_step")(step, "record_step"_a = false);
    return nb::none();
}

}  // namespace nvx::proc_hub
