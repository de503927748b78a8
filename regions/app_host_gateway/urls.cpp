// The URLs of one app version: composed as plain text (nothing escaped or
// added beyond the fixed pieces; the host and the path meet at exactly one
// "/"), external or, when this process runs in the host's own cluster, to the
// version's in-cluster service.
#include "nvx/nvx.hpp"

#include "nvx/urls.hpp"
#include "regions/hosting_common/hosting.hpp"

namespace nvx::app_hosting {

// --- AppHostUrlInfo ----------------------------------------------------------

NVX_DEF(info_init, "", (self), (internal_api_url, "str"), (ui_url, "str"), (version, "str"),
        (in_cluster, "bool", false)) {
    self.attr("internal_api_url") = internal_api_url;
    self.attr("ui_url") = ui_url;
    self.attr("version") = version;
    self.attr("in_cluster") = in_cluster;
    return nb::none();
}

// The derived URLs follow the fields as they are at each read.
NVX_DEF(info_upload_url, "str", (self)) {
    return (Text() << self.attr("internal_api_url") << "?nvx_sys_task=upload&nvx_sys_params=" << self.attr("version"))
        .done();
}

NVX_DEF(info_ping_url, "str", (self)) {
    return (Text() << self.attr("internal_api_url") << "?nvx_sys_task=ping").done();
}

NVX_DEF(info_meta_url, "str", (self)) {
    return (Text() << self.attr("internal_api_url") << "?nvx_sys_task=meta").done();
}

// Only the last "/v<version>/" is the version's own segment: a prefix or app
// name spelled like it stays as it is.
NVX_DEF(info_api_url, "str", (self)) {
    nb::str ui = str(self.attr("ui_url"));
    nb::str segment = (Text() << "/v" << self.attr("version") << "/").done();
    Py_ssize_t at = PyUnicode_Find(ui.ptr(), segment.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return ui;
    nb::object head = checked(PyUnicode_Substring(ui.ptr(), 0, at));
    nb::object tail = checked(PyUnicode_Substring(ui.ptr(), at, PY_SSIZE_T_MAX));
    return (Text() << head << "/api" << tail).done();
}

// --- AppHostUrlResolver ------------------------------------------------------

NVX_DEF(resolve_ui_url, "str", (original_host_url, "str"), (prefix, "str"), (app_name, "str"),
        (version_info, "Optional[AppVersionInfo]", nvx::none_value)) {
    Text path;
    path << prefix << "/" << app_name << "/";
    if (!version_info.is_none()) path << version_info.attr("version_tag") << "/";
    return url_join(str(original_host_url), path.done());
}

NVX_DEF(resolve, "AppHostUrlInfo", (self), (original_host_url, "str"), (prefix, "str"), (app_name, "str"),
        (version_info, "AppVersionInfo"), (app_id, "int")) {
    nb::handle host_url = original_host_url;
    auto [base_url, in_cluster] = unpack<2>(self.attr("_get_base_url")(host_url, version_info, app_id));
    nb::object internal_api_url =
        url_join(str(base_url),
                 (Text() << prefix << "/" << app_name << "/api/" << version_info.attr("version_tag") << "/").done());
    nb::object ui_url = self.attr("resolve_ui_url")(host_url, prefix, app_name, version_info);
    nb::object version = version_info.attr("version");
    if (!truthy(version)) version = nb::str("");
    return global("AppHostUrlInfo")(internal_api_url, ui_url, version, in_cluster);
}

NVX_DEF(get_base_url, "Tuple[str, bool]", (self), (original_host_url, "str"), (version_info, "AppVersionInfo"),
        (app_id, "int")) {
    nb::handle host_url = original_host_url;
    nb::object scope = self.attr("core_scope");
    if (!hosting::is_cluster_host(scope, host_url)) return nb::make_tuple(host_url, false);
    nb::str service = (Text() << "nvx-svc-apphost-api-" << app_id << "-v" << version_info.attr("version")).done();
    return nb::make_tuple(hosting::cluster_service_base(scope, service), true);
}

}  // namespace nvx::app_hosting
