// token_desk: the console access-token manager of one user at one region's
// console: the held token while it has life left, else the process-wide
// cache, a refresh, a login. The console calls go through the package's HTTP
// helper. No token, refresh token or password is ever logged.
#include "nvx/nvx.hpp"
#include "nvx/documented.hpp"
#include "foundation/core_settings/proxy_map.hpp"
#include "nvx/urls.hpp"

namespace nvx::token_desk {

constexpr const char* no_token_message =
    "There is no valid access token, refresh token, or username & password. Please restart the app to enter your "
    "credentials again. If you are using the SDK, please logout, and re-login to get a fresh access token.";

// Read at every use, as the module's own code would read its globals: tests and
// callers may replace the cache, the logger or the run-time context.
static nb::object token_cache() { return global("K8sTokenManager").attr("access_token_cache"); }
// While this is true, the shared cache is neither read nor written, and tokens live only on the
// manager object.
static bool stateless() { return truthy(global("core_scope_glbl").attr("is_stateless")); }

static void init(nb::handle self, nb::handle host_url, nb::handle refresh_token, nb::handle email, nb::handle password,
                 nb::handle access_token) {
    nb::object host = nb::borrow(host_url);
    if (truthy(host.attr("endswith")("/"))) host = host[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    self.attr("host_url") = host;
    self.attr("refresh_token") = refresh_token;
    self.attr("email") = email;
    self.attr("password") = password;
    self.attr("_access_token") = access_token;
    // Must come last, because the cache key is built from the four attributes set above. The given
    // token is stored without a look at its expiry; get_access_token does that when it is asked
    // for one.
    if (truthy(self.attr("_access_token"))) self.attr("_update_access_token_cache")();
}

// The key is the joined text itself, not a digest, and is built anew at each read. It therefore
// changes as soon as `refresh_token` does, and it must stay out of logs just like the values in
// it.
static nb::str hash(nb::handle self) {
    return (Text() << self.attr("host_url") << "-" << self.attr("refresh_token") << "-" << self.attr("email") << "-"
                   << self.attr("password"))
        .done();
}

static void update_access_token_cache(nb::handle self) {
    if (stateless()) return;
    nb::object cache = token_cache();
    nb::object key = self.attr("hash");
    nb::object token = self.attr("_access_token");
    // An entry that already equals the token is left alone. Otherwise the token must be non-empty
    // before it is stored, so a missing one does not replace a cached one while assertions are on.
    if (!contains(cache, key) || nb::object(cache[key]).not_equal(token)) {
        check_that([&] { return truthy(token); }, "Could not get access token");
        cache[key] = token;
    }
}

static nb::object get_access_token(nb::handle self, nb::handle token_validity_sec) {
    if (!stateless()) {
        nb::object cache = token_cache();
        nb::object key = self.attr("hash");
        // The cached token wins over the one held here, so a token refreshed by another manager
        // with the same key is picked up without a console call.
        if (contains(cache, key)) self.attr("_access_token") = nb::object(cache[key]);
    }
    nb::object held = self.attr("_access_token");
    // A token that cannot be decoded raises from the check and does not lead to a refresh.
    if (truthy(held) && truthy(self.attr("_token_is_valid")(held, token_validity_sec))) return held;
    // The result is ignored on purpose of the flow below: a refused refresh leaves `_access_token`
    // as it was. If that was None, the login is tried next; if it was an expired token, that token
    // is returned.
    if (truthy(self.attr("refresh_token"))) self.attr("_get_new_access_token_with_refresh_token")();
    // Credentials only when no token is held at all: an expired one is still
    // handed out and the console decides whether it accepts it.
    if (self.attr("_access_token").is_none() && truthy(self.attr("email")) && truthy(self.attr("password"))) {
        nb::object record = self.attr("login_with_credentials")();
        // Set before the access token is looked at, because the fallback two steps down refreshes
        // with this new refresh token.
        self.attr("refresh_token") = record.attr("refresh_token");
        nb::object access = record.attr("access_token");
        if (truthy(access)) self.attr("_access_token") = access;
        else self.attr("_get_new_access_token_with_refresh_token")();
    }
    // Reached with None when there was nothing to refresh or log in with, or when the refresh was
    // refused and no e-mail and password are set.
    if (self.attr("_access_token").is_none()) {
        nb::object error = import_attr("norvanecore.util", "UnauthorizedError");
        raise_text(error.ptr(), nb::str(no_token_message));
    }
    // A token that was just refreshed or obtained by login is returned without another expiry
    // check.
    return self.attr("_access_token");
}

// Tells whether the token still has more than the margin left. Nothing is contacted: the answer
// comes from the token's own `exp` claim and the local clock.
static nb::object token_is_valid(nb::handle self, nb::handle token, nb::handle token_validity_sec) {
    check_that([&] { return truthy(token); }, "No token provided to check validity");
    nb::object margin = self.attr("DEFAULT_TOKEN_VALIDITY_SEC");
    // None selects the default of 60 seconds, while 0 is a real margin. With the limit of 300, a
    // value of 299 passes and 300 is rejected.
    if (!token_validity_sec.is_none()) {
        nb::object limit;  // read by the check only, so not under -O
        check_that(
            [&] {
                limit = self.attr("DEFAULT_MAX_TOKEN_VALIDITY_SEC");
                return truthy(checked(PyObject_RichCompare(token_validity_sec.ptr(), limit.ptr(), Py_LT)));
            },
            [&] { return (Text() << "token_validity_sec must be under " << limit).done(); });
        margin = nb::borrow(token_validity_sec);
    }
    // Only the expiry is read: the signature is the console's business.
    nb::dict options;
    options["verify_signature"] = false;
    // With signature checking off, PyJWT also skips its expiry check by default, so an expired
    // token decodes normally and is judged below. A token without `exp` raises KeyError on the
    // next line.
    nb::object payload = import_attr("jwt", "decode")(token, "options"_a = options);
    nb::object exp = payload["exp"];
    nb::object dt = import_module("datetime");
    nb::object utc = dt.attr("timezone").attr("utc");
    nb::object expiry = dt.attr("datetime").attr("fromtimestamp")(exp, "tz"_a = utc);
    nb::object last_use = expiry - dt.attr("timedelta")("seconds"_a = margin);
    // The comparison is strict. With `exp` at second 1000 and a margin of 60, the last use is 940:
    // at 939 the token is valid, at 940 it no longer is.
    nb::object valid = checked(PyObject_RichCompare(last_use.ptr(), dt.attr("datetime").attr("now")(utc).ptr(), Py_GT));
    return valid;
}

static nb::object api_url(nb::handle self, nb::handle api_name) {
    check_that([&] { return truthy(self.attr("host_url")); }, "Host URL for token manager cannot be empty");
    // One "/" before "console/api/", as the console gateway joins its URLs.
    return url_join(self.attr("host_url"), nb::str("console/api/") + nb::borrow(api_name));
}

// One form POST to the console: proxies and certificate checking read anew
// from the settings, no header of our own, five seconds per wait.
static HttpReply post_form(nb::handle url, nb::list form) {
    auto [proxies, verify] = requests_proxies(global("core_settings_glbl"));
    HttpRequest request;
    request.method = "POST";
    request.url = nb::borrow(url);
    request.form = form;
    request.proxies = proxies;
    request.verify = verify;
    request.connect_timeout = 5.0;
    request.read_timeout = 5.0;
    return http_send(request);
}

// A None value leaves the field out of the form, while an empty text is still sent.
static void add_field(nb::list& form, const char* name, nb::handle value) {
    if (!value.is_none()) form.append(nb::make_tuple(name, value));
}

// Returns false only when the console refuses. A missing refresh token, a reply without a token or
// a transport error raises instead, so callers must not take false as the only failure.
static bool refresh(nb::handle self) {
    nb::object url = self.attr("_get_api_url")("auth/refresh/");
    nb::object refresh_token = self.attr("refresh_token");
    check_that([&] { return truthy(refresh_token); }, "No refresh token provided");
    Logger::of(self).debug("Will get a new access token using refresh token ..");
    nb::list form;
    add_field(form, "refresh", refresh_token);
    HttpReply reply = post_form(url, form);
    // Neither the held token nor the cache is touched on this path, which lets get_access_token go
    // on with what it had.
    if (reply.refused()) {
        Logger::of(self).error((Text() << "Unable to get access token with refresh token. \nurl: " << url
                                       << "\n details: " << reply.shown_text())
                                   .done());
        return false;
    }
    nb::object body = reply.json();
    // The membership test is the assertion's own: skipped with it under -O.
    check_that([&] { return contains(body, "access"); }, "No access token found in API response body");
    self.attr("_access_token") = nb::object(body["access"]);
    check_that([&] { return truthy(self.attr("_access_token")); }, "Empty access token");
    Logger::of(self).debug("Received access token: ..");
    // `refresh_token` is not changed here, so the new access token replaces the old one under the
    // same cache key.
    self.attr("_update_access_token_cache")();
    return true;
}

// Makes one call and stores the access token on the object and in the cache, but leaves
// `refresh_token` alone: taking it over from the returned record is the caller's step, done in
// get_access_token.
static nb::object login_with_credentials(nb::handle self) {
    // A password takes precedence even when a refresh token is also set. An empty password counts
    // as none and selects the refresh endpoint.
    const bool with_password = truthy(self.attr("password"));
    nb::object url;
    nb::list form;
    if (with_password) {
        url = self.attr("_get_api_url")("auth/");
        add_field(form, "email", self.attr("email"));
        add_field(form, "password", self.attr("password"));
    } else {
        url = self.attr("_get_api_url")("auth/refresh/");
        check_that([&] { return truthy(self.attr("refresh_token")); },
                   "If no password is provided, refresh token must be");
        add_field(form, "refresh", self.attr("refresh_token"));
    }
    HttpReply reply = post_form(url, form);
    // Unlike the refresh method, which logs and returns false, a refusal here raises.
    if (reply.refused()) {
        // The console's error body as JSON text, or its raw text when it is not JSON;
        // a console that echoes the form shows "***" for what the form carried.
        nb::object details = or_else_with([&] { return nb::object(text(json_dumps(reply.json()))); },
                                          [&](nb::python_error&) { return reply.text(); });
        // Masking comes after the choice between JSON and raw text, so it covers both forms before
        // they enter the error message.
        details = mask_secrets(details, request_secrets(reply.response()));
        nb::object error = import_attr("norvanecore.util", "UnauthorizedError");
        raise_text(
            error.ptr(),
            (Text() << "Unable to get access token for " << self.attr("email") << ". \nDetails: " << details).done());
    }
    nb::object body = reply.json();
    // The reply to a password login must contain "refresh", or this raises KeyError. On the other
    // path the refresh token that was sent is passed on.
    nb::object refresh_token = with_password ? nb::object(body["refresh"]) : nb::object(self.attr("refresh_token"));
    self.attr("_access_token") = nb::object(body["access"]);
    // An empty token skips the cache and fails at the check below. That check is also the one that
    // applies in stateless mode, where the cache update returns before testing anything.
    if (truthy(self.attr("_access_token"))) self.attr("_update_access_token_cache")();
    check_that([&] { return truthy(self.attr("_access_token")); }, "Could not get access token");
    // The user name is optional in the reply and becomes None when absent.
    nb::object username = contains(body, "username") ? nb::object(body["username"]) : nb::none();
    return import_attr("norvanecore.api_k8s", "K8sAuthToken")(
        "refresh_token"_a = refresh_token, "access_token"_a = self.attr("_access_token"), "username"_a = username);
}

static void define(nb::module_& m) {
    // Builds `dict[str, str]` by subscripting the type, to serve as the class annotation of the
    // cache.
    nb::object typing_dict = nb::handle((PyObject*)&PyDict_Type)[nb::make_tuple(
        nb::handle((PyObject*)&PyUnicode_Type), nb::handle((PyObject*)&PyUnicode_Type))];
    nb::dict annotations;
    annotations["access_token_cache"] = typing_dict;
    ClassBuilder c(m, "K8sTokenManager", nb::tuple(), nb::handle(),
                   "The console access tokens of one user at one region's console (`host_url`): the held token\n"
                   "while it has life left, else the process-wide cache, a refresh with the refresh token, or a\n"
                   "login with e-mail and password.");
    // The cache is a single dict on the class and instances do not get their own, which is what
    // makes it shared across the process. Entries are changed in place, and no code here removes
    // them.
    c.attr("__annotations__", annotations)
        .attr("access_token_cache", nb::dict())
        .attr("logger", m.attr("get_logger")(m.attr("Log").attr("CORE")))
        .attr("DEFAULT_TOKEN_VALIDITY_SEC", nb::int_(60))
        .attr("DEFAULT_MAX_TOKEN_VALIDITY_SEC", nb::int_(300))
        .method("__init__", &init, "host_url"_a.none(), "refresh_token"_a.none() = nb::none(),
                "email"_a.none() = nb::none(), "password"_a.none() = nb::none(), "access_token"_a.none() = nb::none())
        .property("hash", &hash)
        .method("_update_access_token_cache", &update_access_token_cache)
        .method("get_access_token", &get_access_token, "token_validity_sec"_a.none() = nb::none(),
                "Return the access token: the held (or cached) one while it has `token_validity_sec` seconds of\n"
                "life left (60 by default; under DEFAULT_MAX_TOKEN_VALIDITY_SEC), else one refreshed with the\n"
                "refresh token, else one from a login with e-mail and password.\n\n"
                "Raises UnauthorizedError when no token can be had.")
        .method("_token_is_valid", &token_is_valid, "token"_a.none(), "token_validity_sec"_a.none() = nb::none())
        .method("_get_api_url", &api_url, "api_name"_a.none())
        .method("_get_new_access_token_with_refresh_token", &refresh)
        .method("login_with_credentials", &login_with_credentials,
                "Log in at the console with the e-mail and password (or, without a password, the refresh token).\n\n"
                "Returns a K8sAuthToken of the refresh token, access token and user name. Raises\n"
                "UnauthorizedError when the console refuses.");
    document_property(c, "hash", "The key of this login in the process-wide token cache.");
}

}  // namespace nvx::token_desk

NVX_MODULE(token_desk, m) {
    // These imports must run before `define`, which reads `get_logger` and `Log` from the module
    // while it builds the class. The two context objects are looked up later, at each use.
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::token_desk::define(m);
}
