// The gateway's frame: construction, the bearer header, the URL builders, the
// factory, and the one request pattern every console operation sends through.
#include "console_gateway.hpp"

#include "nvx/urls.hpp"

namespace nvx::console_gateway {

// --- the request pattern -----------------------------------------------------

RequestsProxies proxy_settings() { return requests_proxies(global("core_settings_glbl")); }

// Only None is dropped: an empty text is still added and reaches the console as an empty field.
// Returning the form itself lets callers chain their fields in sending order.
Form& Form::add(const char* name, nb::handle value) {
    if (!value.is_none()) fields_.append(nb::make_tuple(name, value));
    return *this;
}

HttpReply send(nb::handle self, const Call& call) { return send(self, call, proxy_settings()); }

HttpReply send(nb::handle self, const Call& call, const RequestsProxies& settings) {
    double seconds = 5.0;
    if (!call.timeout.is_none()) {
        seconds = float_value(call.timeout);
    }
    HttpRequest request;
    request.method = call.method;
    request.url = call.url;
    request.form = call.form;
    request.files = call.files;
    // Asked for on every request and through the object, so the token manager decides each time
    // which token goes out, and an override of the method is used.
    request.headers = self.attr("_get_auth_header")();
    request.proxies = settings.proxies;
    request.verify = settings.verify;
    // The same number limits connecting and reading separately, so with the default of 5 a slow
    // request may last longer than 5 seconds in all.
    request.connect_timeout = request.read_timeout = seconds;
    return http_send(request);
}

nb::object api_url(nb::handle self, const char* path) { return self.attr("_get_console_api_url")(path); }
nb::object services_url(nb::handle self, const char* path) { return self.attr("_get_services_api_url")(path); }

// quote with no safe characters turns "a/../b" into "a%2F..%2Fb", which stays one segment. It
// leaves dots as they are, so "." and ".." would come through unchanged and need the refusal
// below. A number is made a text first, so 7 becomes "7".
nb::object path_segment(nb::handle identifier) {
    nb::str text = str(identifier);
    if (text.equal(nb::str("")) || text.equal(nb::str(".")) || text.equal(nb::str("..")))
        raise_text(PyExc_ValueError, (Text() << "Not a valid identifier: " << nb::repr(text)).done());
    return import_attr("urllib.parse", "quote")(text, "safe"_a = "");
}

// An empty value is allowed here, unlike in path_segment. A blank becomes "%20" and not "+": "a
// b&c" gives "a%20b%26c".
nb::object query_value(nb::handle value) { return import_attr("urllib.parse", "quote")(str(value), "safe"_a = ""); }

nb::object failure(nb::handle self, const HttpReply& reply, const char* msg) {
    return failure(self, reply, nb::str(msg));
}

// Relies on self.response_converter, which gateway_init sets, and hands it the underlying response
// object, since the converter reads status_code, text and json() from it.
nb::object failure(nb::handle self, const HttpReply& reply, nb::handle msg) {
    return self.attr("response_converter").attr("get_exception_op_result")(reply.response(), "msg"_a = msg);
}

// --- K8sConsoleGateway -------------------------------------------------------

NVX_DEF(gateway_init, "", (self), (region, "K8sRegion")) {
    Logger::of(self).debug("Creating Kubernetes client");
    check_that([&] { return is_instance(region, global("K8sRegion")); });
    // The URL builders read the host from self.region on every call, while the token manager below
    // is given its host once, here. Replacing the region later changes the request URLs but not
    // that token manager.
    self.attr("region") = region;
    nb::object config = region.attr("k8s_config");
    self.attr("k8s_token_manager") = global("K8sTokenManager")(
        "host_url"_a = config.attr("host_url"), "refresh_token"_a = config.attr("refresh_token"),
        "email"_a = config.attr("email"), "password"_a = config.attr("password_in_plain_text"),
        "access_token"_a = config.attr("access_token"));
    self.attr("response_converter") = global("K8sResponseConverter")();
    return nb::none();
}

// A missing token raises inside the try, so it takes the same path as a failure of the token
// manager: it is logged and raised again. No header is returned then, and send stops before
// http_send.
NVX_DEF(get_auth_header, "dict", (self)) {
    try {
        nb::object token = self.attr("k8s_token_manager").attr("get_access_token")();
        // Also under -O: a header without a token is never made, so none is sent.
        require(!token.is_none(), "No access token obtained");
        nb::dict header;
        header["Authorization"] = (Text() << "Bearer " << token).done();
        return header;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Logger::of(self).error("Could not get access token", exc_info(e));
        throw;
    }
}

// host URL, one "/", piece + argument: a host copied with its trailing "/"
// reaches the same paths as one without. The argument is not escaped.
static nb::object joined(nb::handle self, const char* piece, nb::handle argument) {
    nb::object host = self.attr("region").attr("k8s_config").attr("host_url");
    // Piece "console/api/" and argument "conn/connection/" give "console/api/conn/connection/"
    // below the host. An argument that is not a text makes the addition raise TypeError.
    return url_join(host, nb::str(piece) + nb::borrow(argument));
}

NVX_DEF(get_console_url, "str", (self), (url_part, "str")) { return joined(self, "", url_part); }
NVX_DEF(get_console_api_url, "str", (self), (api_name, "str")) { return joined(self, "console/api/", api_name); }
NVX_DEF(get_services_api_url, "str", (self), (api_name, "str")) { return joined(self, "services/api/", api_name); }

// --- K8sConsoleGatewayFactory -------------------------------------------------

NVX_DEF(factory_create, "K8sConsoleGateway", (host_url, "str"), (refresh_token, "Optional[str]", nvx::none_value),
        (email, "Optional[str]", nvx::none_value), (access_token, "Optional[str]", nvx::none_value)) {
    // Only these four values are set. The password that gateway_init also reads from the
    // configuration is left to K8sConfig.
    nb::object config = global("K8sConfig")("host_url"_a = host_url, "refresh_token"_a = refresh_token,
                                            "email"_a = email, "access_token"_a = access_token);
    nb::object region = global("K8sRegion")("k8s_config"_a = config);
    return global("K8sConsoleGateway")(region);
}

NVX_DEF(factory_create_with_region, "K8sConsoleGateway", (region, "K8sRegion")) {
    return global("K8sConsoleGateway")(region);
}

NVX_DEF(factory_create_default, "K8sConsoleGateway") {
    nb::object scope = global("core_scope_glbl");
    nb::object host_url;
    if (truthy(scope.attr("is_local_k8s"))) host_url = scope.attr("internal_k8s_url");
    else host_url = scope.attr("default_k8s_host_url");
    check(!host_url.is_none());
    nb::object refresh_token = scope.attr("refresh_token");
    // create takes None for refresh_token, so the absence has to be caught here, before a gateway
    // is made.
    if (refresh_token.is_none()) raise(PyExc_SystemError, "Couldn't get refresh_token.");
    // Called through the class found by name, so a replaced create is used here too.
    return global("K8sConsoleGatewayFactory")
        .attr("create")("host_url"_a = host_url, "email"_a = scope.attr("user_email"),
                        "refresh_token"_a = refresh_token);
}

}  // namespace nvx::console_gateway
