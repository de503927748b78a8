// Running steps: locally through the step engine, or on the worksheet's worker
// process in one request; and the model files a worker-side step needs.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

// Ordinary Python failures come back as an error OPResult rather than an exception, so a caller
// has to look at the result. The step runs on ws.df and the frame the engine returns becomes the
// new ws.df.
NVX_DEF(run_step, "OPResult", (self), (step, "Step"), (dpc, "Optional[WrangleC]", nvx::none_value),
        (record_step, "", true)) {
    try {
        // A new engine is made per call when none is given. run_step_list passes its None straight
        // through, so there each step gets its own engine unless the caller supplies one to share.
        if (dpc.is_none()) dpc = global("WrangleC")();
        self.attr(interned<"timer">()).attr(interned<"start">())();
        nb::object ws = worksheet(self);
        if (!has_attr(ws, "df")) {
            // reset_steps() removes df before it puts the fresh copy back: give it a moment, once.
            Logger::of(self).warning("Worksheet does not have df?");
            // The wait is not followed by a second check: if df is still absent, reading it below
            // raises and the step is reported as failed.
            import_module("time").attr("sleep")(1);
        }
        // This has to come before the engine call, since a prediction step gets its token here. A
        // refusal is returned as it is, with df and step_list untouched.
        auto [authorised, auth_result] = unpack<2>(self.attr(interned<"_handle_auth">())(step));
        step = authorised;
        if (!truthy(auth_result.attr(interned<"success">()))) return auth_result;
        nb::object df = dpc.attr(interned<"run_step">())(ws.attr(interned<"df">()), step);
        // Rebound only once the engine has returned, so when it raises, ws.df still refers to the
        // earlier frame and the step is not recorded.
        ws.attr(interned<"df">()) = df;
        if (truthy(record_step)) ws.attr(interned<"step_list">()).attr(interned<"append">())(step);
        nb::str msg = (Text() << step.attr(interned<"get_friendly_name">())() << " completed in "
                              << self.attr(interned<"timer">()).attr(interned<"seconds_passed">())() << " seconds")
                          .done();
        return self.attr(interned<"success">())(msg);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        nb::str msg = (Text() << step.attr("get_friendly_name")() << " failed (" << e.value() << ")").done();
        return self.attr("error")("msg"_a = msg, "details"_a = global("Err").attr("get_err_traceback")());
    }
}

namespace {

// self.run_step(step=step, dpc=dpc, record_step=record_step), the keywords' names made once.
nb::object run_step_by_keywords(nb::handle self, nb::handle step, nb::handle dpc, nb::handle record_step) {
    // The tuple is built on the first call and its reference is released on purpose, so it lives
    // as long as the process. Its order must match that of args below.
    static PyObject* const names =
        checked(PyTuple_Pack(3, interned<"step">().ptr(), interned<"dpc">().ptr(), interned<"record_step">().ptr()))
            .release()
            .ptr();
    nb::object method = self.attr(interned<"run_step">());
    PyObject* args[] = {step.ptr(), dpc.ptr(), record_step.ptr()};
    // The count of positional arguments is 0, so all three values are matched to the names in the
    // tuple.
    return checked(PyObject_Vectorcall(method.ptr(), args, 0, names));
}

}  // namespace

// A step that returns an error does not stop the list: if step 2 of 3 fails, step 3 still runs on
// the frame step 1 left. An exception that escapes a step or the refresh does stop it and adds one
// more result: a refresh failing after step 2 of 3 gives three results, though step 3 never ran.
NVX_DEF(run_step_list, "List[OPResult]", (self), (step_list, "List[Step]"),
        (dpc, "Optional[WrangleC]", nvx::none_value), (reset_steps, "", false), (record_step, "", true)) {
    nb::list results;
    try {
        // Inside the try, so a failing reset yields a list with a single error result and no step
        // runs.
        if (truthy(reset_steps)) self.attr("reset_steps")();
        for (nb::handle step : step_list) {
            check_signals();
            results.append(run_step_by_keywords(self, step, dpc, record_step));
            self.attr(interned<"refresh_col_view_stat">())();
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).error("Could not run steps", exc_info_handled());
        results.append(global("OPResult")("error"_a = true, "msg"_a = "Could not run steps",
                                          "details"_a = global("Err").attr("get_ex_details")(e.value())));
    }
    return results;
}

// Nothing is caught here: an exception from the parser or the upload reaches the caller.
NVX_DEF(upload_model_files, "OPResult", (self), (model_conf_path, "str")) {
    nb::object parser = global("ModelSettingsParser")("model_conf_path"_a = model_conf_path);
    nb::object paths = parser.attr("get_model_artifact_list")();
    global("api_hub_glbl")
        .attr("upload_files")("client_path_list"_a = paths,
                              "node_path"_a = global("CoreSpec").attr("NODE_MODEL_CACHE_PATH"),
                              "client_path_to_cut"_a = nb::none(), "recursive"_a = false,
                              "skip_unmodified_files"_a = true, "webs_gateway"_a = self.attr("webs_gateway"));
    return nvx::success();
}

// Gives one OPResult for the whole list, unlike run_step_list, and does not itself assign the
// local df or step_list.
NVX_DEF(run_step_list_on_node, "OPResult", (self), (step_list, "List[Step]"), (reset_steps, "", false)) {
    nb::list step_dicts;
    // Each step's own attribute dictionary, as it stands: the request carries the live steps.
    for (nb::handle step : step_list) step_dicts.append(step.attr("__dict__"));
    nb::object request = global("RunStepsRequest")("step_dict_list"_a = step_dicts, "reset_steps"_a = reset_steps);
    return global("api_hub_glbl")
        .attr("get_op_result")("webs_gateway"_a = self.attr("webs_gateway"), "request"_a = request);
}

NVX_DEF(has_node_only_step, "bool", (step_list, "List[Step]")) {
    return global("WrangleC").attr("has_node_only_step")(step_list);
}

}  // namespace nvx::sheet_hub
