// app_assist: app pages (page set-up and the user's login with the console's
// refresh-token cookie and a verified app session token), the analysis of an
// API module's `run`, and the `apps` facade that deploys apps, hands out app
// session tokens, test-runs a page app on a worker and calls an API module in
// process. Streamlit, PyJWT and pydantic are imported by the operations that
// use them, so the module loads where they are missing.
//
// The body binds the clock (datetime), the annotation names, the logger factory,
// CoreSpec, core_scope_glbl, Region/regions, ModuleType and
// util.LocalProcessHelper, then runs, in class order, page.cpp (NvxStSession,
// StHelper; login.cpp holds the page set-up, the login and the token check),
// analyzer.cpp (ApiFuncMeta, APIFuncAnalyzer over Python's own inspect and ast:
// names looked up, never evaluated) and apps_facade.cpp (the apps class
// statement; _find_first_py and test_app in local_test_run.cpp). Names are read
// through the module at call time. The login trusts a request's Origin only when
// it is a site of this region (the primary scheme and a host with port in
// k8s_host_list) before the
// refresh-token cookie goes anywhere, and its log lines show no part of any
// token. test_app runs the page server through the shell (the interpreter and
// the entry file shlex-quoted) in a session of its own, and always ends its
// group.
#include "app_assist.hpp"

NVX_MODULE(app_assist, m) {
    using namespace nvx::app_assist;
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    // The page session's clock and the names of its annotation texts.
    nvx::from_import(m, "datetime", {"datetime"});
    nvx::from_import(m, "typing", {"Optional"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec"});
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.region_hub", {"Region", "regions"});
    nvx::from_import(m, "norvanecore.util", {"LocalProcessHelper"});
    // The annotation texts of the analyser and the facade name it.
    nvx::from_import(m, "types", {"ModuleType"});
    define_page_classes(m);
    define_api_analyzer(m);
    define_apps(m);
}
