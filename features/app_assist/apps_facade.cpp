// The apps facade: static methods only. It carries StHelper's page set-up and
// admin query as its own attributes, deploys and hands out app session tokens
// through the current region (forwarding exactly the named values, by
// keyword), and places the local runs whose bodies live in their own files.
#include "app_assist.hpp"
#include "features/facade_common/current_region.hpp"
#include "nvx/documented.hpp"

namespace nvx::app_assist {

namespace {

// The trailing star and star_star parameters let a call carry further arguments without failing,
// but none of them reach the region: only the seven names put into the dictionary are sent on. A
// new deployment option therefore needs both a parameter here and an entry below.
NVX_DEF(deploy, "tuple[str, str]", (deployment_setting_key, "str"), (prefix, "str"), (app_name, "str"),
        (app_dir, "str | None", nvx::none_value), (visible_name, "str | None", nvx::none_value),
        (description, "str | None", nvx::none_value), (icon, "str | None", nvx::none_value), (args, "", nvx::star),
        (kwargs, "", nvx::star_star)) {
    // The region is looked up afresh on each call, so nothing here holds on to an earlier one.
    nb::object region = facades::current_region(global("regions"));
    // Only None means "here": an empty text goes on as given.
    if (app_dir.is_none()) app_dir = import_attr("os", "getcwd")();
    // All seven keys are sent even when their value is None, so deploy_app receives an explicit
    // None for an omitted icon or description and its own defaults do not apply.
    nb::dict keywords;
    keywords["deployment_setting_key"] = deployment_setting_key;
    keywords["prefix"] = prefix;
    keywords["app_name"] = app_name;
    keywords["app_dir"] = app_dir;
    keywords["visible_name"] = visible_name;
    keywords["description"] = description;
    keywords["icon"] = icon;
    return facades::call_with_keywords(region.attr("deploy_app"), keywords);
}

// Neither api_url nor app_id is required here, and giving both or neither is not checked; that
// decision rests with the region's method.
NVX_DEF(get_session_token, "str", (api_url, "str | None", nvx::none_value), (app_id, "int | None", nvx::none_value),
        (for_upload, "bool", false), (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::object region = facades::current_region(global("regions"));
    nb::dict keywords;
    keywords["api_url"] = api_url;
    keywords["app_id"] = app_id;
    keywords["for_upload"] = for_upload;
    // The result is kept in a variable because it is first tested and then returned. None or an
    // empty text counts as no token and fails the assertion.
    nb::object token = facades::call_with_keywords(region.attr("get_app_api_session_token"), keywords);
    // An assertion: under -O the token's truth is not even asked.
    check_that([&] { return truthy(token); }, "Could not get token");
    return token;
}

}  // namespace

// Must run after define_page_classes, because StHelper is read from the module while this class is
// being built, not when its methods are called. The logger factory and Log have to be imported by
// then as well.
void define_apps(nb::module_& m) {
    ClassStatement c(m, "apps", {},
                     "Convenience class to manage apps: deployment, session tokens, page set-up and local test runs.\n"
                     "All members are static methods; building an instance raises SystemError.");
    // The very functions of StHelper, as its class namespace holds them.
    nb::object helper = global("StHelper");
    // Reading through __dict__ yields the stored static method objects; ordinary attribute access
    // would unwrap them to plain functions, which would bind as instance methods in a new class.
    // The entries are taken once, so replacing StHelper.secure_page later leaves apps.secure_page
    // as it was.
    c.attr("logger", global("get_logger")(global("Log").attr("APPS")))
        .attr("secure_page", helper.attr("__dict__")["secure_page"])
        .attr("user_is_admin", helper.attr("__dict__")["user_is_admin"])
        .def("__init__", facade_init);
    def_documented(
        this_module(), c, "deploy",
        help({"Deploys an app to the current region.",
              "To deploy to another region, create a Region instance and call its deploy_app().",
              ":param deployment_setting_key: Key of a deployment setting, as defined by the region's "
              "administrator",
              ":param prefix: App prefix under which the app is published", ":param app_name: Name of the app",
              ":param app_dir: Folder holding the app's files. If None, the current working directory",
              ":param visible_name: App name that end users see",
              ":param description: Short description of what the app does", ":param icon: Font Awesome icon name",
              ":return: (URL of the app's UI, URL of the app's API) of the newly published version"}),
        Kind::static_method);
    def_documented(this_module(), c, "get_session_token",
                   help({"Gets a short-lived session token for calls to the app's API, or for uploads.",
                         ":param api_url: API URL of the app: scheme, host and a path such as /apps/my-app/api/v5/",
                         ":param app_id: Unique id of the app, usable instead of api_url",
                         ":param for_upload: True for a token to upload a new version; the console requires "
                         "administrator permissions for it",
                         ":return: The session token, when successful"}),
                   Kind::static_method);
    // The attribute name differs from the body's name, find_first_py, so the body is given
    // explicitly. Keep the underscored name: test_app finds the function as an attribute of apps
    // when it runs.
    c.def("_find_first_py", "find_first_py"_def, Kind::static_method)
        .def("test_app", Kind::static_method,
             "Run the app in ``app_dir`` (the current folder by default) on this worker until its page server\n"
             "ends; ``kill_existing_app`` first ends a test app still running (else RuntimeError).\n"
             "Raises EnvironmentError when not run on a worker with the app environment.")
        .def("call_api", Kind::static_method,
             "Call the ``run`` function of the API module ``api_module`` in this process with ``request`` None,\n"
             "``payload`` and ``is_admin``; return what it returns (an async ``run`` is run to completion).");
    // Comes last, once every member is in place. The bodies in local_test_run.cpp read apps from
    // the module at call time, both for its logger and for _find_first_py.
    c.bind();
}

}  // namespace nvx::app_assist
