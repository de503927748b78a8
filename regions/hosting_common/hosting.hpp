// What the app and model hosting gateways share, compiled into both modules
// (this folder has no CMakeLists.txt; each module lists the sources):
// the conversion of a hosting service's error answers (api_error_converter.cpp;
// each module binds its own class ApiErrorConverter over the one implementation
// through define_api_error_converter, whose get_exception_op_result goes through
// the instance's get_response_err_details), and the decision whether their calls
// may go to a service inside this process's cluster (cluster_address.cpp: the
// URL's netloc in k8s_host_list, else the cluster service domain anywhere in the
// URL; the domain is nvx::core_scope::cluster_service_domain, which core_scope's
// console address uses too).
#pragma once

#include "nvx/nvx.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::hosting {

// One request of a gateway: the settings' proxies and verification read once
// for the operation, one time-out for the connection and each wait for data.
inline HttpReply send(const char* method, nb::handle url, const RequestsProxies& p, double timeout,
                      nb::handle headers = nb::none(), nb::handle files = nb::none()) {
    HttpRequest r;
    r.method = method;
    r.url = nb::borrow(url);
    r.headers = nb::borrow(headers);
    r.files = nb::borrow(files);
    r.proxies = p.proxies;
    r.verify = p.verify;
    r.connect_timeout = r.read_timeout = timeout;
    return http_send(r);
}

// (msg, details) read from an error answer (an object with status_code, text
// and json(), as requests gives it): the body's "msg" on a line of its own
// after the caller's message, the body's "details" (or the raw body) after the
// caller's details; ("Connection error <status>", body text) when the body is
// not such an object; ("Unknown connection error.", "") when not even that can
// be read. Never raises an ordinary error.
nb::object response_err_details(nb::handle response, nb::handle msg, nb::handle details);

// The error OPResult for an answer, as `converter.get_exception_op_result`
// gives it: the details come from converter.get_response_err_details (so a
// subclass's override is honoured), the error code is UNAUTHORIZED_OPERATION
// for 401, else UNKNOWN.
nb::object exception_op_result(nb::handle converter, nb::handle response, nb::handle msg, nb::handle details);

// Makes the class ApiErrorConverter in the module being loaded (no base, a
// class-level `logger` of Log.CORE, the static get_response_err_details and the
// method get_exception_op_result); call it from the module body, in the place
// the class takes among the module's names.
void define_api_error_converter(nb::module_& m);

// Whether the gateway's own calls for host_url may go straight to a service of
// this process's cluster. Reads core_scope.is_k8s first and nothing more when it
// is false; then host_url's network location (urllib.parse's netloc, so the
// parser's errors are Python's) compared as whole text with the entries of
// core_scope.k8s_host_list, else the cluster service domain anywhere in host_url
// (cluster_address.cpp).
bool is_cluster_host(nb::handle core_scope, nb::handle host_url);

// The plain-HTTP base of a service inside the cluster, no path and no trailing
// "/": "http://" + service_name + "." + core_scope.k8s_namespace (read now) + "."
// + the cluster service domain + ":8000".
nb::str cluster_service_base(nb::handle core_scope, nb::handle service_name);

}  // namespace nvx::hosting
