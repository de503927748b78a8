// NvxStSession, the record of a signed-in page session, and StHelper with its
// page services: the admin query, the client-side redirect, the app's own path
// and the error page. The page set-up, the login and the token check are in
// login.cpp. Streamlit is imported by each operation when it runs.
#include "app_assist.hpp"

namespace nvx::app_assist {

namespace {

// NvxStSession.__init__
NVX_DEF(session_init, "", (self), (access_token, "str"), (expiry_date, "datetime"), (is_admin, "bool", false)) {
    self.attr("access_token") = access_token;
    self.attr("expiry_date") = expiry_date;
    self.attr("is_admin") = is_admin;
    return nb::none();
}

// A fixed text: the record sits in the page's session state, where Streamlit
// may show it, so its form says what it is and never shows the token.
NVX_DEF(session_str, "", (self)) {
    return nb::str("Norvane AI session instance, do not remove from Streamlit session.");
}

// An optional text that is given: neither None nor the empty text.
bool given_text(nb::handle value) { return !value.is_none() && !equals(value, nb::str("")); }

}  // namespace

// user_is_admin: the record's flag, expired or not; False without a record.
NVX_DEF(st_user_is_admin, "bool") {
    nb::object state = import_module("streamlit").attr("session_state");
    if (contains(state, "nvx_session")) return state.attr("nvx_session").attr("is_admin");
    return nb::bool_(false);
}

// _instant_navigate_to: a meta refresh of 0 seconds. The URL is escaped
// for the attribute value, so a quote or an ampersand in it can neither end
// the attribute nor change the address the browser decodes.
NVX_DEF(st_instant_navigate_to, "", (url, "str")) {
    nb::object st = import_module("streamlit");
    nb::object escaped = import_attr("html", "escape")(url, "quote"_a = true);
    nb::str element = (Text() << "<meta http-equiv=\"refresh\" content=\"0; url='" << escaped << "'\">").done();
    st.attr("write")(element, "unsafe_allow_html"_a = true);
    st.attr("write")("Forwarding to login page..");
    st.attr("stop")();
    return nb::none();
}

// _get_app_path: the x-nvx-path header (name in any case, the first
// one yielded), else the path the app host serves the app under.
NVX_DEF(st_get_app_path, "str", (headers, "'StreamlitHeaders'")) {
    check(!headers.is_none(), "Must provide app headers");
    nb::str wanted("x-nvx-path");
    for (nb::handle name : headers) {
        if (!equals(str(name).attr("lower")(), wanted)) continue;
        nb::object value = checked(PyObject_GetItem(headers.ptr(), name.ptr()));
        check_that([&] { return truthy(value); }, "x-nvx-path found in header but is empty");
        Logger::of(st_helper()).debug((Text() << "x-nvx-path: " << value << " found in header").done());
        return value;
    }

    nb::object scope = global("core_scope_glbl");
    nb::object prefix = scope.attr("apphost_app_prefix");
    nb::object name = scope.attr("apphost_app_name");
    nb::object version = scope.attr("apphost_app_version");
    check_that([&] { return truthy(prefix); }, "x-nvx-path not found in header and apphost_app_prefix is not defined");
    check_that([&] { return truthy(name); }, "x-nvx-path not found in header and apphost_app_name is not defined");
    check_that([&] { return truthy(version); },
               "x-nvx-path not found in header and apphost_app_version is not defined");
    Text path;
    path << "/" << prefix << "/" << name << "/";
    if (truthy(version)) path << "v" << version << "/";
    nb::str result = path.done();
    Logger::of(st_helper()).warning((Text() << "x-nvx-path not found in header, will use: " << result).done());
    return result;
}

// error_and_stop: never returns normally; where
// Streamlit's stop returns (no page run in progress) the page must not go on
// as if the error had been shown and the run ended.
NVX_DEF(st_error_and_stop, "", (error, "str"), (error_details, "str | None", nvx::none_value)) {
    nb::object st = import_module("streamlit");
    st.attr("error")(error);
    nb::handle details = error_details;
    if (given_text(details)) With::run(st.attr("expander")("Error Details"), [&] { st.attr("error")(details); });
    st.attr("stop")();
    raise(PyExc_SystemError, "App has failed to stop, and circuit breaker activated.");
}

void define_page_classes(nb::module_& m) {
    {
        ClassStatement c(m, "NvxStSession", {},
                         "The record of one signed-in app page session.\n"
                         "\n"
                         "NvxStSession(access_token, expiry_date, is_admin=False).");
        c.def("__init__", "session_init"_def).def("__str__", "session_str"_def);
        c.bind();
    }
    ClassStatement c(
        m, "StHelper", {},
        "Page services of an app's Streamlit pages: page set-up with sign-in, the admin test, error pages.");
    c.attr("logger", global("get_logger")(global("Log").attr("APPS")))
        .def("user_is_admin", "st_user_is_admin"_def, Kind::static_method,
             "Tell whether the signed-in user has administrative rights for this app.")
        .def("_instant_navigate_to", "st_instant_navigate_to"_def, Kind::static_method)
        .def("_get_app_path", "st_get_app_path"_def, Kind::static_method)
        .def("error_and_stop", "st_error_and_stop"_def, Kind::static_method,
             "Show ``error`` (and ``error_details``) on the page and end the page run.")
        .def("secure_page", "st_secure_page"_def, Kind::static_method,
             "Configure the page (``page_title``, ``layout``, ``initial_sidebar_state``, ``menu_items``) and sign\n"
             "the user in, unless ``disable_authentication``; with ``must_be_admin`` only the app's admins get in.")
        .def("_authenticate", "st_authenticate"_def, Kind::static_method)
        .def("_validate_access_token", "st_validate_access_token"_def, Kind::static_method);
    c.bind();
}

}  // namespace nvx::app_assist
