// External services, their tokens and the git push; password change and reset,
// code generation, and the browser session on the console's web log-in page.
#include "console_gateway.hpp"

namespace nvx::console_gateway {

// Talks to the console over HTTP about external services, git pushes, passwords and code
// generation, and signs in to its web log-in page to collect session cookies. The API operations
// share one shape: fill a Call, pass it to send, and turn a reply that is not good into a failure
// result. The service lookups are layered: a search by key or name filters a per-kind list, which
// in turn filters a freshly fetched full listing. The browser log-in bypasses send: it drives one
// requests session through fetch and uses HiddenInputParser to find the CSRF token that must be
// posted back.
static const char* const external_path = "externalservice/externalservices/";

// d[key], Python's KeyError (or TypeError) when the object has no such member.
static nb::object get(nb::handle d, const char* key) {
    // Goes through the general item protocol rather than the dict API, so it also serves log_in,
    // which reads a cookie jar with it.
    nb::object v = checked(PyObject_GetItem(d.ptr(), nb::str(key).ptr()));
    return v;
}
// An absent key and an explicit JSON null both come back as None, so callers cannot tell them
// apart.
static nb::object get_or_none(nb::handle d, const char* key) {
    return contains(d, key) ? get(d, key) : nb::object(nb::none());
}
static bool is_success(nb::handle result) { return truthy(result.attr("success")); }
static nb::object error_result(nb::handle msg) { return global("OPResult")("error"_a = true, "msg"_a = msg); }

// --- external services -------------------------------------------------------

NVX_DEF(convert_ext_svc_dict_to_external_svc, "Optional[ExternalService]", (self), (ext_svc_dict, "dict")) {
    // "service_type" is needed for each record, while "key" and "name" are read only once the type
    // is known to be supported. An unsupported record without them is therefore skipped, not
    // refused.
    nb::handle d = ext_svc_dict;
    nb::object types = global("ExternalServiceType");
    nb::object type = types.attr("from_value")(get(d, "service_type"));
    nb::object url = get_or_none(d, "url"), oauth_key = get_or_none(d, "oauth_key"), db_key = get_or_none(d, "db_key"),
               obj_key = get_or_none(d, "obj_key"), git_key = get_or_none(d, "git_key");
    // A JSON document written as text; missing, null or empty: no configuration.
    nb::object configuration = get_or_none(d, "configuration");
    // An empty text is not a JSON document, so it has to be turned into None before the parser
    // sees it.
    if (configuration.is_none() || nb::str("").equal(configuration)) configuration = nb::none();
    else configuration = json_loads(configuration);
    // Holds the name of the Python class to build, resolved through global() further down; null
    // means no class matches the type.
    const char* kind = nullptr;
    if (type.equal(types.attr("AIRFLOW"))) kind = "WorkflowService";
    else if (type.equal(types.attr("MLFLOW"))) kind = "ExperimentService";
    else if (type.equal(types.attr("GRAFANA"))) kind = "ObservabilityService";
    // Returning None instead of raising lets get_external_services drop this entry and carry on
    // with the rest. The has_attr test covers a type that carries no "value", which is then shown
    // as it is.
    if (!kind) {
        nb::object shown = has_attr(type, "value") ? type.attr("value") : type;
        Logger::of(self).warning((Text() << "Service Type: " << shown << " is not supported yet.").done());
        return nb::none();
    }
    // "key" and "name" are forced to text because the lookups compare them with text arguments: a
    // record with the number 7 as its key is found under "7".
    return global(kind)("key"_a = str(get(d, "key")), "name"_a = str(get(d, "name")), "url"_a = url,
                        "oauth_key"_a = oauth_key, "db_key"_a = db_key, "obj_key"_a = obj_key, "git_key"_a = git_key,
                        "configuration"_a = configuration);
}

NVX_DEF(get_external_services, "Tuple[List[ExternalService], OPResult]", (self)) {
    Call call;
    call.url = api_url(self, external_path);
    HttpReply reply = send(self, call);
    nb::list services;
    // A failed listing still yields an empty list, not None, so callers can iterate over the first
    // item without testing it.
    if (!good(reply)) return pair(services, failure(self, reply, "Could not get external services list."));
    nb::object converter = self.attr("response_converter");
    for (nb::handle entry : reply.json()) {
        check_signals();
        // Reached through the Python attribute, so a replaced converter takes effect. Nothing here
        // catches its exceptions: one entry without "service_type" ends the whole listing with an
        // error, whereas an unsupported type is merely left out.
        nb::object service = converter.attr("convert_ext_svc_dict_to_external_svc")(entry);
        if (!service.is_none()) services.append(service);
    }
    return pair(services, success());
}

// The listing's records of one kind, with the listing's own result.
static nb::object services_of_kind(nb::handle self, const char* kind) {
    // Runs the full listing on each call; nothing is cached between calls.
    auto [services, result] = unpack<2>(self.attr("get_external_services")());
    nb::list kept;
    // The listing's own result is handed on, so its error text reaches the caller unchanged, and
    // the class is not looked up at all.
    if (!is_success(result)) return pair(kept, result);
    nb::object cls = global(kind);
    for (nb::handle service : services) {
        // An instance test, so subclasses of the wanted class are kept too, in the listing's
        // order.
        if (is_instance(service, cls)) kept.append(service);
    }
    return pair(kept, result);
}

NVX_DEF(get_workflow_services, "Tuple[List[WorkflowService], OPResult]", (self)) {
    return services_of_kind(self, "WorkflowService");
}
NVX_DEF(get_experiment_services, "Tuple[List[ExperimentService], OPResult]", (self)) {
    return services_of_kind(self, "ExperimentService");
}
NVX_DEF(get_observability_services, "Tuple[List[ObservabilityService], OPResult]", (self)) {
    return services_of_kind(self, "ObservabilityService");
}

// Gives the first service whose key matches. A failed listing and a missing key both return None,
// and the result tells them apart: the first carries the listing's error, the second a "not found"
// text.
NVX_DEF(get_workflow_service_by_key, "Tuple[Optional[WorkflowService], OPResult]", (self), (service_key, "str")) {
    auto [services, result] = unpack<2>(self.attr("get_workflow_services")());
    if (!is_success(result)) return pair(nb::none(), result);
    for (nb::handle service : services)
        if (service.attr("key").equal(service_key)) return pair(service, success());
    return pair(nb::none(), error_result((Text() << "Service with key : " << service_key << " not found").done()));
}

NVX_DEF(get_experiment_service, "Tuple[Optional[ExperimentService], OPResult]", (self),
        (service_key, "Optional[str]", nvx::none_value), (service_name, "Optional[str]", nvx::none_value)) {
    // None and the empty string do not count as criteria; at least one real one is demanded before
    // any request goes out.
    bool by_key = is_nonempty_text(service_key), by_name = is_nonempty_text(service_name);
    check(by_key || by_name, "service_key or service_name must be provided");
    auto [services, result] = unpack<2>(self.attr("get_experiment_services")());
    if (!is_success(result)) return pair(nb::none(), result);
    for (nb::handle service : services) {
        // Either criterion is enough, and listing order decides. With key "a" and name "X", a
        // service listed first as key "b", name "X" is returned even if one with key "a" follows.
        if ((by_key && service.attr("key").equal(service_key)) || (by_name && service.attr("name").equal(service_name)))
            return pair(service, success());
    }
    return pair(
        nb::none(),
        error_result(
            (Text() << "Service with key: " << service_key << " name: " << service_name << " not found").done()));
}

NVX_DEF(get_external_service_token, "Tuple[Optional[str], OPResult]", (self), (service_key, "str")) {
    // A GET whose form body carries the key: it never appears in the URL.
    Call call;
    call.url = api_url(self, "externalservice/externalservices/auth/");
    call.form = Form().add("ext_svc_key", service_key).fields();
    HttpReply reply = send(self, call);
    if (!good(reply)) return pair(nb::none(), failure(self, reply, "Could not get external service token"));
    // A good reply without "token" raises KeyError instead of giving an error result, and a null
    // token comes back as None together with success.
    return pair(get(reply.json(), "token"), success());
}

NVX_DEF(push_files_to_git, "", (self), (git_key, "str"), (push_folder_name, "str"), (file_paths, "List[str]")) {
    // Every file is read (and closed) before anything is sent or a token asked for.
    nb::object open = global("open"), basename = import_attr("os.path", "basename");
    nb::list files;
    for (nb::handle path : file_paths) {
        // A path that cannot be opened raises here, so nothing has been sent when one file of the
        // list is missing.
        nb::object file = open(path, "rb");
        nb::object data;
        try {
            data = file.attr("read")();
        } catch (nb::python_error&) {  // a `finally`: closed on every failure, which passes on
            // An error from close itself is swallowed, so that it cannot replace the read error
            // that is about to be rethrown.
            or_else_with([&] { file.attr("close")(); }, [](nb::python_error&) {});
            throw;
        }
        // After a successful read, by contrast, a failing close does propagate and stops the push.
        file.attr("close")();
        nb::object name = basename(path);
        // This is the (field, (file name, content)) shape requests takes for uploads. The base
        // name fills both places, so "a/x.py" and "b/x.py" travel as two parts both called "x.py";
        // the directories are not sent.
        files.append(nb::make_tuple(name, nb::make_tuple(name, data)));
    }
    Call call;
    call.method = "POST";
    call.url = api_url(self, "git/push/");
    call.form = Form().add("git_key", git_key).add("push_folder", push_folder_name).fields();
    // No paths: requests sends the two fields form-encoded instead of a multipart body.
    call.files = files;
    // Takes the limit from CoreSpec for this call alone, as an upload can run longer than a plain
    // query.
    call.timeout = global("CoreSpec").attr("GIT_PUSH_TIME_OUT_SECONDS");
    HttpReply reply = send(self, call);
    return good(reply) ? success() : failure(self, reply, "Could not push files to git");
}

// --- passwords and code generation -------------------------------------------

// One password form, posted with the bearer header; every failure becomes an
// error result with the operation's text (the form's values are never logged).
template <class MakeForm>
static nb::object password_call(nb::handle self, const char* path, const char* error_text, MakeForm&& form) {
    // Built outside the try block, so an error while forming the URL reaches the caller as an
    // exception, not as an error result.
    nb::object url = api_url(self, path);
    try {
        Call call;
        call.method = "POST";
        call.url = url;
        // The form is built inside the try block, so a failure while collecting the fields also
        // ends as an error result.
        call.form = form();
        HttpReply reply = send(self, call);
        if (good(reply)) return success(reply.text());
        return failure(self, reply, error_text);
    } catch (nb::python_error& e) {
        // Exceptions that this helper does not treat as ordinary leave the function here and are
        // never turned into a result.
        rethrow_unless_ordinary(e);
        Logger::of(self).error(error_text, exc_info(e));
        // Must stay alive while OPResult is constructed with exc_info set, so keep it ahead of the
        // return.
        Handling handling(e);
        return global("OPResult")("error"_a = true, "msg"_a = error_text, "exc_info"_a = true,
                                  "exc_msg_in_details_only"_a = true);
    }
}

NVX_DEF(change_password, "OPResult", (self), (email, "str"), (old_password, "str"), (new_password, "str")) {
    // The lambda captures the arguments by reference, which holds because password_call runs it
    // before returning.
    return password_call(self, "auth/change/", "Could not change password", [&] {
        return Form().add("email", email).add("old_password", old_password).add("new_password", new_password).fields();
    });
}

NVX_DEF(reset_password, "OPResult", (self), (email, "str"), (temp_code, "Optional[str]", ""),
        (new_password, "Optional[str]", nvx::none_value)) {
    return password_call(self, "auth/reset/", "Could not reset password", [&] {
        Form form;
        // The email is sent in both stages. A lone half of the pair is dropped without complaint:
        // code "123" with no new password posts the email only.
        form.add("email", email);
        // The code and the new password complete a reset only together.
        if (truthy(temp_code) && truthy(new_password))
            form.add("temp_code", temp_code).add("new_password", new_password);
        return form.fields();
    });
}

NVX_DEF(gpt_get_code, "Tuple[Optional[str], OPResult]", (self), (user_query, "str"), (code_language, "str", "python"),
        (sample_data, "Optional[str]", nvx::none_value)) {
    Call call;
    call.method = "POST";
    // Uses services_url, not the api_url of the other operations, so this path hangs off a
    // different base.
    call.url = services_url(self, "ml/gpt/");
    call.form = Form()
                    .add("user_query", user_query)
                    .add("code_language", code_language)
                    .add("sample_data", sample_data)
                    .fields();
    call.timeout = global("CoreSpec").attr("GPT_API_TIMEOUT_SEC");
    HttpReply reply = send(self, call);
    if (!good(reply)) return pair(nb::none(), failure(self, reply, "Could not generate code"));
    // The reply body itself is the generated code; it is not parsed as JSON.
    return pair(reply.text(), success());
}

// --- the browser session -----------------------------------------------------

static HttpReply fetch(nb::handle session, const char* method, nb::handle url, nb::handle form, nb::handle headers) {
    // Its own session: no proxies or verification flag from the settings (the
    // environment's proxy, certificates always verified), redirects within the
    // console's origin followed (the password goes nowhere else).
    HttpRequest request;
    request.method = method;
    request.url = nb::borrow(url);
    request.form = nb::borrow(form);
    request.headers = nb::borrow(headers);
    request.session = nb::borrow(session);
    // The status is not examined here; log_in does that for the POST only.
    return http_send(request);
}

// The CSRF token of the page's first hidden "csrfmiddlewaretoken" input; the
// inputs before it must each have a name and it a value (KeyError otherwise).
static std::optional<nb::object> page_token(nb::handle hidden_inputs) {
    // An empty result means that no input carried the name. A matching input whose value is None
    // is still returned, and log_in tests for that separately.
    for (nb::handle entry : hidden_inputs)
        if (get(entry, "name").equal(nb::str("csrfmiddlewaretoken"))) return get(entry, "value");
    return std::nullopt;
}

static nb::object log_in(nb::handle self, nb::handle session) {
    nb::object url = self.attr("_get_console_url")("authx/accounts/login/");
    // The GET has to come first and on the same session: it collects the CSRF cookie, which the
    // session then sends along with the POST so that the server can match it against the form's
    // token.
    nb::object page = nb::borrow(fetch(session, "GET", url, nb::none(), nb::none()).response());
    nb::object parser = self.attr("HiddenInputParser")();
    // feed calls the parser's handle_starttag for each opening tag, which fills hidden_inputs
    // before the next line reads it.
    parser.attr("feed")(page.attr("text"));
    std::optional<nb::object> token = page_token(parser.attr("hidden_inputs"));
    // HTMLParser reports an attribute written without "=" as None, hence the second test. In both
    // cases the "csrftoken" cookie is tried before giving up.
    if (!token || token->is_none()) {
        Logger::of(self).error("Could not find csrf token in admin console login page?");
        nb::object set = page.attr("cookies");
        if (!contains(set, "csrftoken")) {
            Logger::of(self).error("Could not find csrf token in admin console cookies??");
            return nb::none();
        }
        token = get(set, "csrftoken");
    }
    nb::object manager = self.attr("k8s_token_manager");
    nb::object form = Form()
                          .add("username", manager.attr("email"))
                          .add("password", manager.attr("password"))
                          .add("csrfmiddlewaretoken", *token)
                          .fields();
    nb::dict headers;
    // Django, whose field and cookie names these are, checks the Referer of a POST over HTTPS as
    // part of its CSRF test, so the page's own URL is supplied.
    headers["Referer"] = url;
    HttpReply reply = fetch(session, "POST", url, form, headers);
    // Read from the session, not from the reply: cookies may be set on a redirect response, and
    // the session gathers them along the way. get_dict reduces them to plain name and value pairs.
    if (good(reply)) return session.attr("cookies").attr("get_dict")();
    Logger::of(self).error(
        (Text() << "Could not get session cookies for console admin page: Error " << nb::int_(reply.status())).done());
    Logger::of(self).debug((Text() << "Session cookies error response: " << reply.shown_text()).done());
    return nb::none();
}

NVX_DEF(get_console_browser_session_cookies, "Optional[dict]", (self)) {
    try {
        // The session and its cookies live for this call alone; its requests go through http_send.
        nb::object session = import_attr("requests", "Session")();
        nb::object cookies;
        try {
            cookies = log_in(self, session);
        } catch (nb::python_error&) {  // a `finally`: closed on every failure, which passes on
            or_else_with([&] { session.attr("close")(); }, [](nb::python_error&) {});
            throw;
        }
        // Closing after the cookies are taken is fine, as they are a separate dict by now. This
        // line is also reached when log_in gave None.
        session.attr("close")();
        return cookies;
    } catch (nb::python_error& e) {
        // Ordinary failures are logged and become None, the same answer as a refused log-in, so
        // callers have one case to test.
        rethrow_unless_ordinary(e);
        Logger::of(self).error("Could not generate session cookie for service", exc_info(e));
        return nb::none();
    }
}

// --- HiddenInputParser ---------------------------------------------------------

static ClassCell parser_cell;

NVX_DEF(parser_init, "", (self)) {
    // Sets up HTMLParser's own parsing state, without which feed cannot run. The cell must already
    // hold the class, which make_hidden_input_parser arranges.
    parser_cell.super(self).attr("__init__")();
    // A new list for each instance. Inputs pile up over successive feeds, so a parser should serve
    // one page.
    self.attr("hidden_inputs") = nb::list();
    return nb::none();
}

NVX_DEF(parser_handle_starttag, "", (self), (tag), (attrs)) {
    // HTMLParser passes tag and attribute names in lower case, so "<INPUT TYPE=hidden>" is
    // accepted. Attribute values keep their case, so type="HIDDEN" does not match below.
    if (!tag.equal(nb::str("input"))) return nb::none();
    // A later attribute of the same name wins, as dict() of the pairs keeps it.
    nb::object attributes = nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(attrs);
    if (contains(attributes, "type") && get(attributes, "type").equal(nb::str("hidden")))
        self.attr("hidden_inputs").attr("append")(attributes);
    return nb::none();
}

// Creates the class that log_in reaches as an attribute of the gateway. The names given to def
// must equal those of the NVX_DEF blocks above, and the cell is what the super call in parser_init
// depends on.
nb::object make_hidden_input_parser(nb::handle module) {
    ClassStatement c(module, "HiddenInputParser", {import_attr("html.parser", "HTMLParser")});
    c.nested_in("K8sConsoleGateway")
        .cell(parser_cell)
        .def("__init__", "parser_init"_def)
        .def("handle_starttag", "parser_handle_starttag"_def);
    return c.create();
}

}  // namespace nvx::console_gateway
