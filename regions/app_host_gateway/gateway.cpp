// The app hosting gateway: the upload of a new version's folder once the
// version answers its readiness ping (with retries while the host answers
// 404), and the read of an app's metadata. Uploads never raise; sleeps and the
// clock go through the module's `time`, read at each call.
#include "nvx/nvx.hpp"
#include "regions/hosting_common/hosting.hpp"

namespace nvx::app_hosting {

using hosting::send;

namespace {

// Looks up CoreSpec anew on each call, so a value used twice in one operation, such as the pause
// between polls, may differ between the reads.
nb::object core_constant(const char* name) { return global("CoreSpec").attr(name); }

void sleep(nb::handle seconds) { global("time").attr("sleep")(seconds); }
nb::object now() { return global("time").attr("time")(); }

RequestsProxies proxy_settings() { return requests_proxies(global("core_settings_glbl")); }

nb::object error_result(nb::handle msg) { return global("OPResult")("error"_a = true, "msg"_a = msg); }
nb::object error_result(nb::handle msg, nb::handle details) {
    return global("OPResult")("error"_a = true, "msg"_a = msg, "details"_a = details);
}

constexpr double ping_timeout_sec = 3.0;
constexpr double upload_timeout_sec = 60.0;
constexpr double meta_timeout_sec = 5.0;
constexpr long progress_threshold = 10;  // a progress notice once more failed pings than this were seen

// What upload() makes of each outcome differs: ready goes on to the files, interrupted returns an
// error result at once, and out_of_time raises ConnectionError.
enum class Readiness { ready, interrupted, out_of_time };

// The readiness wait (the polls): ready, or interrupted by the user in a poll,
// or the budget spent. A failure inside a poll other than the interrupt is
// logged and the next poll follows at once; exit requests pass.
Readiness wait_until_ready(nb::handle self, nb::handle info, const RequestsProxies& p) {
    nb::object ui_url = info.attr("ui_url");
    // The setting is in minutes and the clock in seconds, so 5 gives a budget of 300. With a
    // budget of zero or less the loop body never runs and the result is out_of_time without a
    // ping.
    double budget = float_value(core_constant("APP_UPLOAD_MAX_WAIT_FOR_READY_MIN")) * 60;
    nb::object start = now();
    double total_sec = 0.0;
    bool displayed_waiting_msg = false;
    long still_waiting_msg_counter = 0;
    // The condition sees the time taken at the start of the previous poll.
    while (total_sec < budget) {
        try {
            check_signals();
            nb::object elapsed = nb::float_(now() - start);
            // Set before the ping, so a ping that throws still uses up the budget. With a budget
            // of 300, a poll begun at 299 is followed by one more, begun at perhaps 304, which can
            // still find the version ready.
            total_sec = float_value(elapsed);
            nb::object ping_url = info.attr("ping_url");
            HttpReply ping = send("GET", ping_url, p, ping_timeout_sec);
            // Every refused status counts as "not ready yet" here, while the upload below retries
            // on 404 alone.
            if (!ping.refused()) {
                Logger::of(self).debug((Text() << "App deployment version is ready: " << ui_url).done());
                return Readiness::ready;
            }
            nb::object status = nb::int_(ping.status());
            nb::object body = ping.shown_text();
            Logger::of(self).debug((Text() << "Ping failed: " << status << " - " << body << " to " << ping_url).done());
            if (!displayed_waiting_msg) {
                displayed_waiting_msg = true;
                Logger::of(self).info("App Deployment is not ready yet, waiting until it is ready.");
            }
            // Tested before the increment: the first notice comes with the 12th failed ping, when
            // the counter holds 11. The reset and the increment below then leave 1, so later
            // notices are 11 failed pings apart (the 23rd, the 34th).
            if (still_waiting_msg_counter > progress_threshold) {
                still_waiting_msg_counter = 0;
                Logger::of(self).info((Text() << "App deployment version did not get ready in " << nb::int_(elapsed)
                                              << " seconds. Status " << status << ": " << body << ".\nWill timeout in "
                                              << core_constant("APP_UPLOAD_MAX_WAIT_FOR_READY_MIN") << " minutes.")
                                          .done());
            }
            ++still_waiting_msg_counter;
            // Inside the try, so an interrupt during the pause also ends the wait as interrupted.
            sleep(core_constant("APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC"));
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                Logger::of(self).info("Interruption requested, stopping.");
                return Readiness::interrupted;
            }
            rethrow_unless_ordinary(e);
            Logger::of(self).debug(
                "Exception occurred while waiting for app deployment to be ready. Will continue trying", exc_info(e));
        }
    }
    return Readiness::out_of_time;
}

// The whole file, closed also when reading fails.
nb::object read_file(nb::handle self, nb::handle full_path) {
    // `open` is not imported by the module; the lookup falls back to the `__builtins__` that
    // module.cpp binds. It stands before the try because a failed open leaves nothing to close.
    nb::object file = global("open")(full_path, "rb");
    nb::object data;
    try {
        Logger::of(self).info((Text() << "Uploading " << full_path).done());
        data = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return data;
}

// Returns (info, success) or (None, error result), and lets exceptions out for upload_app_files to
// convert. The order matters: the addresses come first, then the wait, and the folder is read only
// once the version answers.
nb::object upload(nb::handle self, nb::handle host_url, nb::handle token, nb::handle prefix, nb::handle app_id,
                  nb::handle app_name, nb::handle version, nb::handle app_dir) {
    nb::object version_info = global("AppVersionInfo").attr("create_from_version")(version);
    nb::object info =
        self.attr("app_host_url_resolver")
            .attr("resolve")("original_host_url"_a = host_url, "prefix"_a = prefix, "app_name"_a = app_name,
                             "version_info"_a = version_info, "app_id"_a = app_id);
    nb::object ui_url = info.attr("ui_url");
    Logger::of(self).info((Text() << "Waiting for app deployment version to boot: " << ui_url).done());
    // Only the POST carries this header; the pings are sent without it. Building it here makes a
    // failure show before the long wait.
    nb::object header_dict = self.attr("_get_header_dict")(token);
    RequestsProxies p = proxy_settings();
    // This pause comes before wait_until_ready takes its start time, so it does not count against
    // the readiness budget.
    sleep(core_constant("APP_UPLOAD_INITIAL_WAIT_SEC"));

    switch (wait_until_ready(self, info, p)) {
    case Readiness::ready: break;
    case Readiness::interrupted:
        return nb::make_tuple(nb::none(), error_result(nb::str("Interruption requested, stopping.")));
    case Readiness::out_of_time:
        // Caught in upload_app_files, which logs this text with the exception and returns its own
        // general message.
        raise_text(PyExc_ConnectionError, (Text() << "Timeout: App host (" << ui_url << ")did not get ready ").done());
    }

    nb::object files_dict = self.attr("_create_uploading_files_dict")(app_dir);
    // All files are read whole into memory before the first attempt, so each retry posts the same
    // bytes, and the folder's total size bounds the memory needed.
    nb::list files;
    nb::object items = files_dict.attr("items")();
    for (nb::handle item : items) {
        check_signals();
        auto [relative, full] = unpack<2>(item);
        files.append(nb::make_tuple(relative, read_file(self, full)));
    }

    nb::object retry_count = core_constant("APP_UPLOAD_RETRY_COUNT");
    long upload_attempt = 0;
    // Returned unchanged only when the retry count is zero or less and nothing is posted;
    // otherwise a 404 replaces it.
    nb::object op_result = error_result(nb::str("Upload failed"));
    // The setting counts attempts in total, not extra ones: 3 allows at most three posts.
    while (less(nb::int_(upload_attempt), retry_count)) {
        ++upload_attempt;
        Logger::of(self).debug((Text() << "App upload attempt: " << nb::int_(upload_attempt)).done());
        // An exception raised here, unlike a 404 reply, is not retried: it leaves the loop and
        // ends the upload.
        HttpReply reply = send("POST", info.attr("upload_url"), p, upload_timeout_sec, header_dict, files);
        if (!reply.refused()) {
            Logger::of(self).info("Completed uploading app files");
            return nb::make_tuple(info, nvx::success());
        }
        nb::object status = nb::int_(reply.status());
        nb::str msg("Error occurred while uploading app files.");
        nb::str details = (Text() << "Status: " << status << " Response: " << reply.shown_text()).done();
        if (reply.status() != 404) {
            Logger::of(self).error((Text() << " msg: " << msg << ", details: " << details).done());
            return nb::make_tuple(nb::none(), error_result(msg, details));
        }
        // Kept so that, when the attempts run out, the caller gets the status and body of the last
        // 404.
        op_result = error_result(msg, details);
        nb::object pause = core_constant("APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC");
        Logger::of(self).debug(
            (Text() << "App Upload status got status: " << status << ". Sleeping " << pause << " secs before retry")
                .done());
        sleep(pause);
    }
    return nb::make_tuple(nb::none(), op_result);
}

}  // namespace

NVX_DEF(gateway_init, "", (self)) {
    self.attr("app_host_url_resolver") = global("AppHostUrlResolver")();
    self.attr("error_converter") = global("ApiErrorConverter")();
    return nb::none();
}

// Every failure becomes an error result, the user's interrupt outside the
// polls included; exit requests pass.
NVX_DEF(upload_app_files, "Tuple[Optional[AppHostUrlInfo], OPResult]", (self), (host_url, "str"), (token, "str"),
        (prefix, "str"), (app_id, "int"), (app_name, "str"), (version, "str"), (app_dir, "str")) {
    try {
        return upload(self, host_url, token, prefix, app_id, app_name, version, app_dir);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) rethrow_unless_ordinary(e);
        const char* text = "Error happened while trying to upload app files.";
        Logger::of(self).error(text, exc_info(e));
        // Must be alive while OPResult is built: exc_info=True names no exception, so the current
        // one has to be marked as being handled.
        Handling handling(e);
        return nb::make_tuple(nb::none(), global("OPResult")("error"_a = true, "msg"_a = text, "exc_info"_a = true));
    }
}

// Relative path -> full path of every file under app_dir, in the order of the
// walk; names beginning with "." are skipped, such folders not entered.
NVX_DEF(create_uploading_files_dict, "Dict[str, str]", (self), (app_dir, "str")) {
    nb::dict files_dict;
    check_that([&] { return truthy(app_dir); }, "app_dir must be provided");
    nb::object os_path = global("os").attr("path");
    nb::object walk = global("os").attr("walk")(app_dir);
    for (nb::handle entry : walk) {
        check_signals();
        auto [root, dirs, files] = unpack<3>(entry);
        // A separate list, because removing entries from dirs while looping over it would skip
        // some.
        nb::list kept;
        for (nb::handle d : dirs)
            if (!truthy(d.attr("startswith")("."))) kept.append(d);
        // The equivalent of dirs[:] = kept. The walk goes on from this same list object, so its
        // contents must change in place before the next entry is requested.
        nb::object whole = checked(PySlice_New(nullptr, nullptr, nullptr));
        if (PyObject_SetItem(dirs.ptr(), whole.ptr(), kept.ptr()) < 0)
            throw nb::python_error();  // os.walk enters only these
        for (nb::handle f : files) {
            if (truthy(f.attr("startswith")("."))) continue;
            nb::object full = os_path.attr("join")(root, f);
            // For app_dir "/app", the file "x.css" in "/app/assets" is stored as "assets/x.css" ->
            // "/app/assets/x.css". Only names below app_dir are tested for the dot, so app_dir
            // itself may begin with one.
            files_dict[os_path.attr("relpath")(full, app_dir)] = full;
        }
    }
    Logger::of(self).debug((Text() << "files_dict: " << files_dict).done());
    return files_dict;
}

// Unlike upload_app_files, this lets exceptions reach the caller: an empty api_url, a failed
// request or an unreadable JSON body raises. Only a refused reply becomes an error result.
NVX_DEF(get_app_config, "Tuple[Mapping[str, str], Optional[dict], OPResult]", (self), (api_url, "str")) {
    check_that([&] { return truthy(api_url); }, "Must provide API url");
    nb::object url = nb::borrow(api_url);
    // Accepts both a plain API address and a finished meta_url: "/api/v3/" gains the query, while
    // an address already ending in it is left alone.
    if (!truthy(url.attr("endswith")("?nvx_sys_task=meta"))) url = url + nb::str("?nvx_sys_task=meta");
    RequestsProxies p = proxy_settings();
    HttpReply reply = send("GET", url, p, meta_timeout_sec);
    // Read before the outcome is tested, since a refused reply returns its headers too.
    nb::object headers = reply.response().attr("headers");
    if (!reply.refused()) return nb::make_tuple(headers, reply.json(), nvx::success());
    // The text given here leads the message; the converter adds the body's "msg" on a new line and
    // sets the unauthorized code for status 401.
    nb::object result =
        self.attr("error_converter")
            .attr("get_exception_op_result")(reply.response(),
                                             "msg"_a = (Text() << "Could not read app metadata from " << url).done());
    return nb::make_tuple(headers, nb::none(), result);
}

}  // namespace nvx::app_hosting
