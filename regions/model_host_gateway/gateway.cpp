// ModelHostGateway: construction, the two header builders, the model file
// selection and the upload of a new version's files, which never raises.
#include "model_hosting.hpp"
#include "regions/hosting_common/hosting.hpp"

namespace nvx::model_hosting {

namespace {

// Applies to each attempt separately, not to the whole upload with its retries and pauses.
constexpr double upload_timeout_sec = 60.0;
// The text for an upload that ended in an exception; error_answer is the one for a reply that
// refused the files.
const char* const upload_failure = "Error happened while trying to upload model files.";
const char* const error_answer = "Error occurred while uploading model files.";

nb::str decimal(int n) { return nb::str(std::to_string(n).c_str()); }

// open(path, "rb") read whole; closed before returning, also when reading fails.
nb::object read_bytes(nb::handle path) {
    nb::object file = global("open")(path, "rb");
    nb::object content;
    try {
        content = file.attr("read")();
    } catch (...) {
        // An error from close() is dropped here so that the caller sees the read error that came
        // first. After a successful read, a failing close() does raise.
        or_else_with([&] { file.attr("close")(); }, [](nb::python_error&) {});
        throw;
    }
    file.attr("close")();
    return content;
}

// The upload's catch-all takes ordinary failures and user interruptions; exit
// requests (SystemExit, GeneratorExit) go on.
bool taken_by_catch_all(const nb::python_error& e) {
    // KeyboardInterrupt does not derive from Exception in Python, so it has to be named
    // separately.
    return e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt);
}

// Turns the caught exception into the upload's usual pair, with None for the URL. The Handling
// object covers both the log call and the OPResult, which is asked for exc_info.
nb::object failed_upload(nb::handle self, nb::python_error& e) {
    Handling handling(e);
    Logger::of(self).error(upload_failure, exc_info(e));
    nb::object result = global("OPResult")("error"_a = true, "msg"_a = upload_failure, "exc_info"_a = true);
    return nb::make_tuple(nb::none(), result);
}

// The upload itself, free to raise: upload_model_files turns its failures into results. The order
// matters, since the address, the file contents and the headers are all ready before the first
// attempt and are reused by the later ones.
nb::object attempt_uploads(nb::handle self, nb::handle host_url, nb::handle deployment_key, nb::handle token,
                           nb::handle prefix, nb::handle model_id, nb::handle model_name, nb::handle version,
                           nb::handle model_dir) {
    // The resolver needs the version_tag of this object, while the in-cluster headers further down
    // take the version text as given.
    nb::object version_info = global("ModelVersionInfo").attr("create_from_version")(version);
    nb::object info =
        self.attr("model_host_url_resolver")
            .attr("resolve")("original_host_url"_a = host_url, "deployment_key"_a = deployment_key, "prefix"_a = prefix,
                             "model_name"_a = model_name, "version_info"_a = version_info);
    nb::object upload_url = info.attr("upload_url");
    Logger::of(self).debug((Text() << "Uploading model files. URL: " << upload_url).done());

    nb::object files_dict = self.attr("_create_uploading_files_dict")(model_dir);
    nb::list files;
    for (nb::handle item : files_dict.attr("items")()) {
        auto [name, path] = unpack<2>(item);
        // Each file is read whole into memory, so a retry sends the same bytes again; an open file
        // would already be at its end after the first attempt. The name serves both as the form
        // field and as the file name.
        files.append(nb::make_tuple(name, nb::make_tuple(name, read_bytes(path))));
    }
    // The upload therefore has a model.json part in every case, an empty JSON object when the
    // folder has none.
    if (!contains(files_dict, "model.json"))
        files.append(nb::make_tuple("model.json", nb::make_tuple("model.json", "{}")));

    nb::object header_dict;
    // Both header sets carry the bearer token; the in-cluster one adds the model's id, version and
    // prefix.
    if (truthy(info.attr("in_cluster")))
        header_dict = self.attr("_get_in_cluster_header_dict")(token, model_id, prefix, version);
    else header_dict = self.attr("_get_header_dict")(token);

    // This result is returned as it stands just when the retry count is zero or less and the loop
    // body never runs.
    nb::object op_result = global("OPResult")("error"_a = true, "msg"_a = "Upload failed");
    RequestsProxies settings = proxy_settings();
    nb::object core_spec = global("CoreSpec");
    // attempt counts from 1 for the log, so attempt - 1 is compared. A count of 3 gives attempts
    // 1, 2 and 3, and stops when 3 < 3 fails. The count is read again before each pass.
    for (int attempt = 1; less(nb::int_(attempt - 1), core_spec.attr("MODEL_UPLOAD_RETRY_COUNT")); ++attempt) {
        Logger::of(self).debug((Text() << "Model upload attempt : " << decimal(attempt)).done());
        HttpReply reply = hosting::send("POST", upload_url, settings, upload_timeout_sec, header_dict, files);
        if (!reply.refused()) {
            Logger::of(self).info("Completed uploading model files");
            // The URL returned is model_url, which is on the external host even when the upload
            // went to the in-cluster address.
            return nb::make_tuple(info.attr("model_url"), nvx::success());
        }
        int status = reply.status();
        nb::str details = (Text() << "Status : " << decimal(status) << " Response : " << reply.shown_text()).done();
        // A 404 is the one refusal that is tried again; other refused statuses end the upload at
        // once.
        if (status != 404) {
            Logger::of(self).error((Text() << " msg: " << error_answer << ", details : " << details).done());
            return nb::make_tuple(nb::none(),
                                  global("OPResult")("error"_a = true, "msg"_a = error_answer, "details"_a = details));
        }
        // Kept for the return after the loop, so that when the attempts run out the caller gets
        // the details of the last 404.
        op_result = global("OPResult")("error"_a = true, "msg"_a = error_answer, "details"_a = details);
        nb::object pause = core_spec.attr("MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC");
        Logger::of(self).debug((Text() << "Model Upload status got status: " << decimal(status) << ". Sleeping "
                                       << pause << " secs before retry")
                                   .done());
        // Also after the last attempt: the pause is part of each 404 answer.
        global("time").attr("sleep")(pause);
    }
    return nb::make_tuple(nb::none(), op_result);
}

}  // namespace

RequestsProxies proxy_settings() { return requests_proxies(global("core_settings_glbl")); }

// The other methods reach both helpers through self, so this has to run before an upload or a
// configuration read.
NVX_DEF(gateway_init, "", (self)) {
    self.attr("model_host_url_resolver") = global("ModelHostUrlResolver")();
    self.attr("error_converter") = global("ApiErrorConverter")();
    return nb::none();
}

// The checks refuse None alone; an empty text or a model_id of 0 passes. The id is turned into
// text for the header, so 7 becomes "7".
NVX_DEF(get_in_cluster_header_dict, "Dict[str, str]", (token, "str"), (model_id, "int"), (prefix, "str"),
        (version, "str")) {
    check(!token.is_none());
    check(!model_id.is_none());
    check(!prefix.is_none());
    check(!version.is_none());
    nb::dict headers;
    headers["Authorization"] = (Text() << "Bearer " << token).done();
    headers["x-nvx-model-id"] = str(model_id);
    headers["x-nvx-model-version"] = version;
    headers["x-nvx-model-prefix"] = prefix;
    return headers;
}

// The inner try makes a Python error of any C++ exception, so the outer handler has one kind to
// sort: those taken_by_catch_all accepts become a result, the others are thrown on.
NVX_DEF(upload_model_files, "Tuple[Optional[str], OPResult]", (self), (host_url, "str"), (deployment_key, "str"),
        (token, "str"), (prefix, "str"), (model_id, "int"), (model_name, "str"), (version, "str"), (model_dir, "str")) {
    try {
        try {
            return attempt_uploads(self, host_url, deployment_key, token, prefix, model_id, model_name, version,
                                   model_dir);
        } catch (...) {
            // A C++ failure (a failed cast) is reported as any other failure; a Python error goes on as it is.
            set_error_from_cpp(PyExc_RuntimeError);
            // python_error picks up the error currently set in the interpreter, so the line before
            // must have set one.
            throw nb::python_error();
        }
    } catch (nb::python_error& e) {
        if (!taken_by_catch_all(e)) throw;
        return failed_upload(self, e);
    }
}

// Maps upload names to paths for the files that exist. A model.zip wins over the loose files: a
// folder with model.zip and model.py gives just model.zip, besides model.json if present.
NVX_DEF(create_uploading_files_dict, "Dict[str, str]", (self), (model_dir, "str")) {
    nb::dict files;
    // An empty model_dir raises here; within upload_model_files that ends as a failed result.
    check_that([&] { return truthy(model_dir); }, "model_dir must be provided");
    nb::object json_path = path_join({model_dir, nb::str("model.json")});
    nb::object zip_path = path_join({model_dir, nb::str("model.zip")});
    nb::object pkl_path = path_join({model_dir, nb::str("model.pkl")});
    nb::object py_path = path_join({model_dir, nb::str("model.py")});
    if (path_exists(json_path)) files["model.json"] = json_path;
    if (path_exists(zip_path)) {
        files["model.zip"] = zip_path;
    } else {
        if (path_exists(pkl_path)) files["model.pkl"] = pkl_path;
        if (path_exists(py_path)) files["model.py"] = py_path;
    }
    Logger::of(self).debug((Text() << "files_dict : " << files).done());
    return files;
}

}  // namespace nvx::model_hosting
