// app_assist's internal header: the definitions that
// module.cpp runs in the module's order. Each class is defined by the file
// that holds its operations.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::app_assist {

// page.cpp: NvxStSession, then StHelper (page set-up, login, page services).
void define_page_classes(nb::module_& m);

// StHelper as the module holds it now: the bodies of its page services
// (page.cpp) and its page set-up, login and token check (login.cpp) read the
// class and its logger through the module.
inline nb::object st_helper() { return global("StHelper"); }

// analyzer.cpp: ApiFuncMeta, then APIFuncAnalyzer.
void define_api_analyzer(nb::module_& m);

// apps_facade.cpp: the `apps` facade (it carries StHelper's secure_page and
// user_is_admin, apps.call_api of analyzer.cpp and the local test run of
// local_test_run.cpp).
void define_apps(nb::module_& m);

}  // namespace nvx::app_assist
