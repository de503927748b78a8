// Model and app API session tokens: the id read from the metadata a hosting
// service serves for an API URL, then a token for that id from the console.
#include "region_hub.hpp"

namespace nvx::region_hub {

namespace {

// Who receives a request to `url`: its scheme and host in lower case and its
// port, the scheme's default port standing in for none. No host (or a user
// part or a backslash in the authority, which parsers read differently) names
// no one.
struct Origin {
    nb::object scheme, host, port;
    bool named = false;
};

Origin origin_of(nb::handle url) {
    nb::object parts = import_attr("urllib.parse", "urlsplit")(url);
    Origin o{parts.attr("scheme"), parts.attr("hostname"), parts.attr("port")};
    nb::object netloc = parts.attr("netloc");
    o.named = !o.host.is_none() && parts.attr("username").is_none() && !contains(str(netloc), "\\");
    if (o.port.is_none()) {
        if (equals(o.scheme, nb::str("http"))) o.port = nb::int_(80);
        else if (equals(o.scheme, nb::str("https"))) o.port = nb::int_(443);
    }
    return o;
}

// The URL as a refusal may show it: a user part (a name and password, or a
// token) is masked, since the message may well end up in a log.
nb::object shown(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return nb::borrow(url);
    nb::object parts = import_attr("urllib.parse", "urlsplit")(url);
    if (parts.attr("username").is_none()) return nb::borrow(url);
    auto [user_part, at, host_port] = unpack<3>(parts.attr("netloc").attr("rpartition")("@"));
    return parts.attr("_replace")("netloc"_a = (Text() << "***@" << host_port).done()).attr("geturl")();
}

// The refresh token goes with the metadata read as a bearer, so only to an
// address of the region itself: same scheme, host and port as its url.
void require_region_address(nb::handle self, nb::handle api_url) {
    nb::object url = self.attr("url");
    Origin given = origin_of(api_url);
    Origin own = origin_of(url);
    bool same = given.named && own.named && equals(given.scheme, own.scheme) && equals(given.host, own.host) &&
                equals(given.port, own.port);
    if (!same)
        raise_text(PyExc_ValueError,
                   (Text() << "api_url " << global("repr")(shown(api_url)) << " is not an address of the region "
                           << shown(url) << " (scheme, host and port): the region's refresh token is sent only there")
                       .done());
}

}  // namespace

NVX_DEF(get_model_api_session_token, "str | None", (self), (api_url, "str"), (for_upload, "", false)) {
    nb::object gateway = global("ModelHostGateway")();
    nb::object refresh_token = self.attr("refresh_token");
    // As a skipped assert, -O never asks the token for its truth.
    check_that([&] { return truthy(refresh_token); }, "Could not get refresh token");
    // An empty URL is resolved by the gateway from the region's own url.
    if (truthy(api_url)) require_region_address(self, api_url);

    auto [header_meta, model_conf, read_result] = unpack<3>(gateway.attr("get_model_config")(
        "host_url"_a = self.attr("url"), "token"_a = refresh_token, "model_api_url"_a = api_url));
    nb::object model_id = truthy(header_meta) ? header_meta.attr("model_id") : nb::none();
    if (!truthy(model_id))
        raise(PyExc_ValueError,
              "Could not locate model id to get api access token. Please retry, or explicitly provide an API "
              "access token");

    auto [token, result] = unpack<2>(
        self.attr("_console_client").attr("get_model_token")("model_id"_a = model_id, "upload"_a = for_upload));
    if (truthy(result.attr("success"))) return token;
    Logger::of(self).error((Text() << "Could not get model api session token.\n" << result.attr("msgs")).done());
    return token;
}

NVX_DEF(get_app_api_session_token, "str | None", (self), (api_url, "str | None", nvx::none_value),
        (app_id, "int | None", nvx::none_value), (for_upload, "", false)) {
    check(!(api_url.is_none() && app_id.is_none()), "One of app_id or api_url must be provided");

    if (app_id.is_none() && truthy(api_url)) {
        // The metadata read carries no token of the region.
        auto [headers, app_meta, result] =
            unpack<3>(global("AppHostGateway")().attr("get_app_config")("api_url"_a = api_url));
        if (!truthy(result.attr("success")))
            raise_text(PyExc_ConnectionError,
                       (Text() << "Could not locate app meta information: " << result.attr("msgs")).done());
        check(!app_meta.is_none(), "app meta is none");
        check_that([&] { return contains(app_meta, "app_id"); }, "Could not get app_id part of app meta");
        nb::object given_id = app_meta[nb::str("app_id")];
        app_id = global("int")(given_id);
    }
    check(!app_id.is_none(), "Could not locate app_id");

    auto [token, result] =
        unpack<2>(self.attr("_console_client").attr("get_app_token")("app_id"_a = app_id, "upload"_a = for_upload));
    if (truthy(result.attr("success"))) return token;
    nb::str msgs = str(result.attr("msgs"));
    Logger::of(self).error(msgs);
    raise_text(PyExc_ConnectionError, (Text() << "Could not get token: " << msgs).done());
}

}  // namespace nvx::region_hub
