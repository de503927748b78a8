// NvxStSession, the record of a signed-in page session, and StHelper with its
// page services: the admin query, the client-side redirect, the app's own path
// and the error page. The page set-up, the login and the token check are in
// login.cpp. Streamlit is imported by each operation when it runs.
#include "app_assist.hpp"

namespace nvx::app_assist {

namespace {

// NvxStSession.__init__(self, access_token, expiry_date, is_admin=False)
nb::object session_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("access_token") = a[1];
    self.attr("expiry_date") = a[2];
    self.attr("is_admin") = a[3];
    return nb::none();
}

// A fixed text: the record sits in the page's session state, where Streamlit
// may show it, so its form says what it is and never shows the token.
nb::object session_str(const Args&) {
    return nb::str("Norvane AI session instance, do not remove from Streamlit session.");
}

// An optional text that is given: neither None nor the empty text.
bool given_text(nb::handle value) { return !value.is_none() && !equals(value, nb::str("")); }

}  // namespace

// user_is_admin(): the record's flag, expired or not; False without a record.
nb::object st_user_is_admin(const Args&) {
    nb::object state = import_module("streamlit").attr("session_state");
    if (contains(state, "nvx_session")) return state.attr("nvx_session").attr("is_admin");
    return nb::bool_(false);
}

// _instant_navigate_to(url): a meta refresh of 0 seconds. The URL is escaped
// for the attribute value, so a quote or an ampersand in it can neither end
// the attribute nor change the address the browser decodes.
nb::object st_instant_navigate_to(const Args& a) {
    nb::object st = import_module("streamlit");
    nb::object escaped = import_attr("html", "escape")(a[0], "quote"_a = true);
    nb::str element = (Text() << "<meta http-equiv=\"refresh\" content=\"0; url='" << escaped << "'\">").done();
    st.attr("write")(element, "unsafe_allow_html"_a = true);
    st.attr("write")("Forwarding to login page..");
    st.attr("stop")();
    return nb::none();
}

// _get_app_path(headers): the x-nvx-path header (name in any case, the first
// one yielded), else the path the app host serves the app under.
nb::object st_get_app_path(const Args& a) {
    nb::handle headers = a[0];
    check(!headers.is_none(), "Must provide app headers");
    nb::str wanted("x-nvx-path");
    for (nb::handle name : headers) {
        if (!equals(str(name).attr("lower")(), wanted)) continue;
        nb::object value = checked(PyObject_GetItem(headers.ptr(), name.ptr()));
        check_that([&] { return truthy(value); }, "x-nvx-path found in header but is empty");
        st_logger().attr("debug")((Text() << "x-nvx-path: " << value << " found in header").done());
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
    st_logger().attr("warning")((Text() << "x-nvx-path not found in header, will use: " << result).done());
    return result;
}

// error_and_stop(error, error_details=None): never returns normally; where
// Streamlit's stop returns (no page run in progress) the page must not go on
// as if the error had been shown and the run ended.
nb::object st_error_and_stop(const Args& a) {
    nb::object st = import_module("streamlit");
    st.attr("error")(a[0]);
    nb::handle details = a[1];
    if (given_text(details))
        With::run(st.attr("expander")("Error Details"), [&] { st.attr("error")(details); });
    st.attr("stop")();
    raise(PyExc_SystemError, "App has failed to stop, and circuit breaker activated.");
}

void define_page_classes(nb::module_& m) {
    {
        ClassStatement c(m, "NvxStSession");
        c.def("__init__", {req("self"), req("access_token"), req("expiry_date"), opt("is_admin", nb::bool_(false))},
              {{"access_token", "str"}, {"expiry_date", "datetime"}, {"is_admin", "bool"}}, &session_init)
            .def("__str__", {req("self")}, {}, &session_str);
        c.bind();
    }
    ClassStatement c(m, "StHelper");
    c.attr("logger", global("get_logger")(global("Log").attr("APPS")))
        .def("user_is_admin", {}, {{"return", "bool"}}, &st_user_is_admin, Kind::static_method)
        .def("_instant_navigate_to", {req("url")}, {{"url", "str"}}, &st_instant_navigate_to, Kind::static_method)
        .def("_get_app_path", {req("headers")}, {{"headers", "'StreamlitHeaders'"}, {"return", "str"}},
             &st_get_app_path, Kind::static_method)
        .def("error_and_stop", {req("error"), opt_none("error_details")},
             {{"error", "str"}, {"error_details", "str | None"}}, &st_error_and_stop, Kind::static_method)
        .def("secure_page",
             {opt_none("page_title"), opt_text("layout", "centered"), opt_text("initial_sidebar_state", "auto"),
              opt_none("menu_items"), opt("disable_authentication", nb::bool_(false)),
              opt("must_be_admin", nb::bool_(false))},
             {{"page_title", "str | None"},
              {"layout", "'Layout'"},
              {"initial_sidebar_state", "'InitialSideBarState'"},
              {"menu_items", "Optional['MenuItems']"},
              {"disable_authentication", "bool"},
              {"must_be_admin", "bool"}},
             &st_secure_page, Kind::static_method)
        .def("_authenticate", {opt("must_be_admin", nb::bool_(false))}, {{"must_be_admin", "bool"}},
             &st_authenticate, Kind::static_method)
        .def("_validate_access_token", {req("token")},
             {{"token", "str"}, {"return", "tuple[datetime | None, str | None, bool]"}}, &st_validate_access_token,
             Kind::static_method);
    c.bind();
}

}  // namespace nvx::app_assist
