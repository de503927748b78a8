// Models on the worker: a build started and polled until it completes, the
// registration of the last build, and the model search.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

namespace {

// Must match the field name process_init sets to None. build_reply writes it, build_model and
// register_model read it.
const char* const kLastBuild = "_Process__create_model_response";

bool is_completed(nb::handle model_conf) {
    return equals(model_conf.attr("state"), global("CoreSpec").attr("MODEL_STATE_COMPLETED"));
}

// One reply of the build, kept as the last one, its result checked present.
nb::object build_reply(nb::handle self, nb::handle request) {
    // An exception from the request leaves the previously kept reply in place, and so does a reply
    // of another type, because the type is tested before the assignment.
    nb::object response = get_response(self, request);
    check_that([&] { return is_instance(response, global("CreateModelResponse")); });
    // Stored before success is looked at, so a refused build also replaces an earlier good one and
    // register_model then refuses too.
    self.attr(kLastBuild) = response;
    check_that([&] { return !response.attr("op_result").is_none(); });
    return response;
}

[[noreturn]] void refused_build(nb::handle op_result) {
    raise_text(PyExc_SystemError, (Text() << "Could not build model.\n" << op_result.attr("msgs")).done());
}

// int((now - start).total_seconds() / 60)
nb::object whole_minutes_since(nb::handle start) {
    nb::object minutes = checked(PyNumber_TrueDivide(seconds_since(start).ptr(), nb::int_(60).ptr()));
    // Truncates towards zero: 119 seconds give 1, 120 give 2.
    return checked(PyNumber_Long(minutes.ptr()));
}

constexpr int kStatusPauseSec = 20;
// Failed status checks tolerated in a row; the next one raises.
constexpr long kStatusRetries = 3;
constexpr int kMaxSearchResults = 100;

}  // namespace

NVX_DEF(build_model, "Optional[ModelConfig]", (self), (model_config, "dict | str"), (timeout_min, "", 300)) {
    nb::handle given = model_config;
    Logger::of(self).info("Starting to build AI model");
    if (given.is_none()) raise(PyExc_ValueError, "Please provide a model configuration");
    model_config = dict_from(given, "Wrong model config. Please provide a dict, json string or path to a json file");
    nb::object model_conf = global("ModelConfig").attr("load")(model_config);
    if (!truthy(model_conf)) raise(PyExc_ValueError, "Could not load model configuration");

    nb::object response =
        build_reply(self, global("CreateModelRequest")("model_conf"_a = model_conf, "status_check"_a = false));
    nb::object op_result = response.attr("op_result");
    // Only status checks are retried: a refusal of the start request raises at once.
    if (!truthy(op_result.attr("success"))) refused_build(op_result);
    check_that([&] { return !response.attr("model_conf").is_none(); });

    // A build already completed in the first reply skips the polling and its pause.
    if (!is_completed(response.attr("model_conf"))) {
        // Built once from the first reply's configuration and sent unchanged at each poll; later
        // replies do not alter it.
        nb::object status_request =
            global("CreateModelRequest")("model_conf"_a = response.attr("model_conf"), "status_check"_a = true);
        long retry_count = 0;
        nb::object start_time = now();
        while (true) {
            sleep_for(nb::int_(kStatusPauseSec));
            response = build_reply(self, status_request);
            op_result = response.attr("op_result");
            if (!truthy(op_result.attr("success"))) {
                // With a limit of 3, failures one to three find the count at 0, 1 and 2 and poll
                // again after the pause; a fourth in a row finds 3 and raises. Only unsuccessful
                // results count here: an exception from build_reply leaves the loop at once.
                if (retry_count >= kStatusRetries) refused_build(op_result);
                ++retry_count;
                continue;  // no time-out test after a failed check
            }
            // A good check clears the count, so failures spread over a long build do not add up.
            retry_count = 0;
            check_that([&] { return !response.attr("model_conf").is_none(); });
            // Tested before the time limit, so a build found completed is returned even when it
            // took longer than timeout_min.
            if (is_completed(response.attr("model_conf"))) break;
            nb::object current_min = whole_minutes_since(start_time);
            // Whole minutes compared strictly: with timeout_min 1, a check at 100 seconds gives 1
            // and goes on, one at 120 gives 2 and raises. The unfinished reply stays kept, which
            // register_model recognises by its state.
            if (greater(current_min, timeout_min))
                raise_text(PyExc_TimeoutError,
                           (Text() << "AI Model building did not finish in " << current_min
                                   << " minutes. Please do one or more of the following:\n"
                                      "- Increase time-out minutes by passing timeout_min=xxx parameter\n"
                                      "- Check model log files on Worker under ~/models/model_name/date/logs/*.log\n"
                                      "- Check model configuration and limit algorithms for complex problems to speed "
                                      "up training\n"
                                      "- Check training data to make sure it contains relevant and sufficient data\n")
                               .done());
        }
    }
    Logger::of(self).info("AI model build completed");
    nb::object built = self.attr(kLastBuild).attr("model_conf");
    check(!built.is_none());
    nb::object errors = built.attr("errors");
    // Errors in a completed build are logged, not raised: the caller still gets the configuration,
    // but register_model will refuse it.
    if (truthy(errors))
        Logger::of(self).info((Text() << "Error occurred while building full-fledged model:\n" << str(errors)).done());
    nb::object score = built.attr("score");
    // Compared with None rather than tested for truth, so a score of 0 is still logged.
    if (!score.is_none()) Logger::of(self).info((Text() << "Model score: " << str(score)).done());
    return built;
}

// Works from the kept reply alone and asks the worker nothing until its tests pass. Those tests
// raise, whereas an unsuccessful registration result is only logged, so a normal return does not
// prove that the model was registered.
NVX_DEF(register_model, "", (self)) {
    nb::object last = self.attr(kLastBuild);
    if (last.is_none()) raise(PyExc_SystemError, "Cannot register model. There is no previously built AI model");
    nb::object op_result = last.attr("op_result");
    check(!op_result.is_none());
    // Comes before model_conf is read: build_reply lets a failed reply through without one, and
    // the caller should get this message rather than a failed check.
    if (!truthy(op_result.attr("success")))
        raise(PyExc_SystemError, "Cannot register model. The latest AI model build was not successful");
    nb::object model_conf = last.attr("model_conf");
    check(!model_conf.is_none());
    if (truthy(model_conf.attr("errors")))
        raise(PyExc_SystemError, "Cannot register model. The latest AI model build had errors");
    // A build given up by time-out is still running on the worker: nothing finished to register.
    if (!is_completed(model_conf))
        raise(PyExc_SystemError, "Cannot register model. The latest AI model build did not complete");
    Logger::of(self).info(
        "Registering last built AI model\n(Using mlflow database which was configured during model build)");
    nb::object request = global("RegisterModelRequest")("model_dir"_a = model_conf.attr("model_dir"));
    nb::object result = get_op_result(self, request);
    if (truthy(result.attr("success"))) Logger::of(self).info("AI model registered successfully");
    else Logger::of(self).info((Text() << "Could not register AI model.\n" << result.attr("msgs")).done());
    return nb::none();
}

NVX_DEF(find_model, "Optional[ModelSearchResults]", (self), (model_text, "str")) {
    // code_block turns the text into base64 of its UTF-8, so "abc" travels as "YWJj"; a value that
    // is not text raises TypeError before anything is sent.
    nb::object request = global("SearchModelsRequest")("filter_string_b64"_a = code_block(model_text),
                                                       "max_results"_a = kMaxSearchResults);
    nb::object response = get_response(self, request);
    nb::object op_result = getattr_or(response, "op_result", nb::none());
    // A failed search gives None without raising or logging, so callers cannot tell it from a
    // reply that carries no results.
    if (!truthy(op_result) || !truthy(op_result.attr("success"))) return nb::none();
    // A successful reply without a record (EmptyResponse) has no results.
    return getattr_or(response, "model_search_results", nb::none());
}

}  // namespace nvx::proc_hub
