// app_assist's internal header: the definitions that
// module.cpp runs in the module's order. Each class is defined by the file
// that holds its operations.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::app_assist {

// page.cpp: NvxStSession, then StHelper (page set-up, login, page services).
void define_page_classes(nb::module_& m);

// StHelper's bodies: the page services (page.cpp) and the page set-up, login
// and token check (login.cpp). Streamlit and PyJWT are imported by each body
// when it runs; the class and its logger are read through the module.
extern const Def st_user_is_admin;          // user_is_admin
extern const Def st_instant_navigate_to;    // _instant_navigate_to
extern const Def st_get_app_path;           // _get_app_path
extern const Def st_error_and_stop;         // error_and_stop
extern const Def st_secure_page;            // secure_page
extern const Def st_authenticate;           // _authenticate
extern const Def st_validate_access_token;  // _validate_access_token
// StHelper as the module holds it now.
inline nb::object st_helper() { return global("StHelper"); }

// analyzer.cpp: ApiFuncMeta, then APIFuncAnalyzer; and the body of apps.call_api.
void define_api_analyzer(nb::module_& m);
extern const Def call_api;

// apps_facade.cpp: the `apps` facade (it carries StHelper's secure_page and
// user_is_admin; the bodies of its local runs come from the files below).
void define_apps(nb::module_& m);

// local_test_run.cpp: the local test run of a page app on a worker.
extern const Def find_first_py;  // _find_first_py
extern const Def test_app;

}  // namespace nvx::app_assist
