// The URLs of one app version: composed as plain text (nothing escaped or
// added beyond the fixed pieces; the host and the path meet at exactly one
// "/"), external or, when this process runs in the host's own cluster, to the
// version's in-cluster service.
#include "app_hosting.hpp"

#include "nvx/urls.hpp"
#include "regions/hosting_common/hosting.hpp"

namespace nvx::app_hosting {

// --- AppHostUrlInfo ----------------------------------------------------------

nb::object info_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("internal_api_url") = a[1];
    self.attr("ui_url") = a[2];
    self.attr("version") = a[3];
    self.attr("in_cluster") = a[4];
    return nb::none();
}

// The derived URLs follow the fields as they are at each read.
nb::object info_upload_url(const Args& a) {
    return (Text() << a[0].attr("internal_api_url") << "?nvx_sys_task=upload&nvx_sys_params=" << a[0].attr("version"))
        .done();
}

nb::object info_ping_url(const Args& a) {
    return (Text() << a[0].attr("internal_api_url") << "?nvx_sys_task=ping").done();
}

nb::object info_meta_url(const Args& a) {
    return (Text() << a[0].attr("internal_api_url") << "?nvx_sys_task=meta").done();
}

// Only the last "/v<version>/" is the version's own segment: a prefix or app
// name spelled like it stays as it is.
nb::object info_api_url(const Args& a) {
    nb::str ui = str(a[0].attr("ui_url"));
    nb::str segment = (Text() << "/v" << a[0].attr("version") << "/").done();
    Py_ssize_t at = PyUnicode_Find(ui.ptr(), segment.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return ui;
    nb::object head = checked(PyUnicode_Substring(ui.ptr(), 0, at));
    nb::object tail = checked(PyUnicode_Substring(ui.ptr(), at, PY_SSIZE_T_MAX));
    return (Text() << head << "/api" << tail).done();
}

// --- AppHostUrlResolver ------------------------------------------------------

nb::object resolve_ui_url(const Args& a) {
    Text path;
    path << a[1] << "/" << a[2] << "/";
    if (!a[3].is_none()) path << a[3].attr("version_tag") << "/";
    return url_join(str(a[0]), path.done());
}

nb::object resolve(const Args& a) {
    nb::handle self = a[0], host_url = a[1], prefix = a[2], app_name = a[3], version_info = a[4], app_id = a[5];
    auto [base_url, in_cluster] = unpack<2>(self.attr("_get_base_url")(host_url, version_info, app_id));
    nb::object internal_api_url = url_join(
        str(base_url), (Text() << prefix << "/" << app_name << "/api/" << version_info.attr("version_tag") << "/").done());
    nb::object ui_url = self.attr("resolve_ui_url")(host_url, prefix, app_name, version_info);
    nb::object version = version_info.attr("version");
    if (!truthy(version)) version = nb::str("");
    return global("AppHostUrlInfo")(internal_api_url, ui_url, version, in_cluster);
}

nb::object get_base_url(const Args& a) {
    nb::handle self = a[0], host_url = a[1], version_info = a[2], app_id = a[3];
    nb::object scope = self.attr("core_scope");
    if (!hosting::is_cluster_host(scope, host_url))
        return nb::make_tuple(host_url, false);
    nb::str service = (Text() << "nvx-svc-apphost-api-" << app_id << "-v" << version_info.attr("version")).done();
    return nb::make_tuple(hosting::cluster_service_base(scope, service), true);
}

}  // namespace nvx::app_hosting
