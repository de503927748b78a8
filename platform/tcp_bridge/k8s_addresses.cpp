// Addresses of worker services on Kubernetes regions: pure text, from the
// machine record's port, instance id and host name. "{token}" stays a
// placeholder that the caller fills.
#include "tcp_bridge.hpp"

#include "nvx/urls.hpp"

namespace nvx::tcp_bridge {

namespace {

bool starts_with(nb::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

}  // namespace

NVX_DEF(get_k8s_ext_service_suffix, "str", (svc_name, "str")) {
    nb::object name = svc_name.attr("lower")();
    if (contains(name, "jupyter")) return nb::str("jupyter");
    for (const char* known : {"mlflow", "spark", "streamlit", "vscode"})
        if (contains(name, known)) return nb::str("");
    raise_text(PyExc_NotImplementedError, (Text() << name << " not implemented").done());
}

NVX_DEF(generate_ext_svc_url, "str", (svc_name, "str"), (node, "CloudMachine"), (url_suffix, "str", ""),
        (token_auth_required, "", false)) {
    const char* scheme = equals(node.attr("port"), nb::int_(443)) ? "https" : "http";
    nb::object instance_id = node.attr("instance_id"), dns = node.attr("dns_address");
    Text host, path;
    host << scheme << "://";
    const char* host_label = nullptr;
    if (starts_with(svc_name, "spark")) host_label = "sparkui";
    else if (starts_with(svc_name, "streamlit")) host_label = "streamlit";
    else if (starts_with(svc_name, "vscode")) host_label = "vscode";
    else if (starts_with(svc_name, "mlflow")) host_label = "mlflow";
    if (host_label) {
        host << host_label << "-wn-" << instance_id << "." << dns;
    } else {
        nb::object segment = global("TCPBridge").attr("get_k8s_ext_service_suffix")(svc_name);
        host << dns;
        path << "wn/" << instance_id << "/" << segment << "/";
    }
    // The host is the console's, which may end in the "/" its address was given
    // with. Of the suffix only one leading "/" is dropped.
    nb::str address = (Text() << url_join(host.done(), path.done()) << url_suffix.attr("removeprefix")("/")).done();
    if (truthy(token_auth_required) && starts_with(svc_name, "jupyter"))
        return (Text() << address << (contains(address, "?") ? "&token={token}" : "?token={token}")).done();
    return address;
}

}  // namespace nvx::tcp_bridge
