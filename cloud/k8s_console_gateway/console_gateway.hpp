// k8s_console_gateway's internal header: the module handle, the helpers its
// files share and the one request pattern every console operation goes through
// (core.cpp).
#pragma once

#include "nvx/nvx.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::console_gateway {

// The settings' (proxies, verify) pair, read anew for every request.
RequestsProxies proxy_settings();

// Form fields in the order added; a None value leaves its field out.
class Form {
public:
    Form& add(const char* name, nb::handle value);
    nb::list fields() const { return fields_; }

private:
    nb::list fields_;
};

// One console request. `url` comes from a URL builder (api_url, services_url,
// or self's builders), with identifiers and queries appended through
// path_segment / query_value.
struct Call {
    const char* method = "GET";
    nb::object url;
    nb::object form = nb::none();     // Form::fields(): sent form-encoded, on any method (GET too)
    nb::object files = nb::none();    // multipart parts as requests takes them; with `form`, its fields go first
    nb::object timeout = nb::none();  // seconds (read by the caller at call time); None: 5
};

// Sends `call` with the gateway's bearer header (self._get_auth_header(), asked
// after the settings are read, so a header failure sends nothing), the
// settings' proxies and verification flag unchanged and one time-out. Catches
// nothing: transport errors, time-outs and the header's failure reach the caller.
HttpReply send(nb::handle self, const Call& call);
// The same with settings the operation has already read (and logged).
HttpReply send(nb::handle self, const Call& call, const RequestsProxies& settings);

// Success is a status below 400; a redirect to another origin, left unfollowed, is a refusal.
inline bool good(const HttpReply& reply) { return reply.ok(); }

// self._get_console_api_url(path) / self._get_services_api_url(path), through
// the object so an override is honoured.
nb::object api_url(nb::handle self, const char* path);
nb::object services_url(nb::handle self, const char* path);

// Percent-encoded texts for what a caller splices into a URL: one path segment
// ("/", "?", "#", "%" ... escaped; letters, digits and "-_.~" unchanged; an
// empty, "." or ".." identifier refused with ValueError, since the path would
// name another endpoint) and one query value ("&", "=", "+", blanks ... escaped).
nb::object path_segment(nb::handle identifier);
nb::object query_value(nb::handle value);

// Results.
// self.response_converter.get_exception_op_result(reply, msg=msg)
nb::object failure(nb::handle self, const HttpReply& reply, const char* msg);
nb::object failure(nb::handle self, const HttpReply& reply, nb::handle msg);  // a message built from values
inline nb::object pair(nb::handle value, nb::handle result) { return nb::make_tuple(value, result); }

// The gateway's nested HTML parser class, made while the gateway's statement
// runs (services.cpp); module.cpp places it in the gateway's namespace.
nb::object make_hidden_input_parser(nb::handle module);

}  // namespace nvx::console_gateway
