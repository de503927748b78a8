// Jupyter Lab and VS Code of a worker: the TCP bridges have the worker start
// the service and build its address; the token the worker hands out logs the
// user in. Neither the address with its token nor the token is logged.
#include "worker_hub.hpp"

namespace nvx::worker_hub {

namespace {

struct Service {
    const char* preparing;  // the info line, followed by the worker's name and "."
    const char* svc_name;
    const char* missing_token;  // SystemError when the worker sent no token
    bool token_in_address;      // the notebook's address carries the token; VS Code's asks for it
};

const Service notebook{"Preparing notebook server on ", "jupyter_lab", "Could not receive a token for Notebook", true};
const Service vscode{"Preparing VS Code on ", "vscode", "Could not receive a token for VS Code", false};

nb::object open_service(nb::handle self, nb::handle dark_mode, nb::handle get_url_only, const Service& service) {
    ensure_not_terminated(self);
    Logger::of(self).info((Text() << service.preparing << self.attr("name") << ".").done());

    // Loaded at the first open, not with this module.
    nb::object bridge = import_attr("norvanecore.tcp_bridge", "TCPBridge");
    nb::object manager = import_attr("norvanecore.tcp_bridge", "TCPBridgeManager")(dark_mode);
    nb::object node = node_of(self);
    nb::str svc_name(service.svc_name);

    // The health flag and the port do not matter: the address is given also for a service still coming up.
    auto [healthy, port, options] = unpack<3>(manager.attr("get_or_start_known_service")(
        "svc_name"_a = svc_name, "node"_a = node, "auto_start_after_failure"_a = false,
        "singleton_service_per_node"_a = true));
    (void)healthy;
    (void)port;
    nb::object url =
        bridge.attr("generate_ext_svc_url")("svc_name"_a = svc_name, "node"_a = node, "token_auth_required"_a = true);
    if (service.token_in_address)
        check_that([&] { return contains(url, "token"); }, "No token found in generated notebook url");
    if (!truthy(options) || !contains(options, "token")) raise(PyExc_SystemError, service.missing_token);
    nb::object token = options[nb::str("token")];
    if (service.token_in_address) url = url.attr("replace")("{token}", str(token));

    if (!truthy(get_url_only)) import_attr("norvanecore.util", "BrowserHelper").attr("smart_open")(url);
    if (service.token_in_address) return url;
    return nb::make_tuple(url, token);
}

}  // namespace

NVX_DEF(open_notebook, "", (self), (dark_mode, "", true), (get_url_only, "", false)) {
    return open_service(self, dark_mode, get_url_only, notebook);
}
NVX_DEF(open_vscode, "", (self), (dark_mode, "", true), (get_url_only, "", false)) {
    return open_service(self, dark_mode, get_url_only, vscode);
}

}  // namespace nvx::worker_hub
