// The `workflows` facade: deployment through the current region, and the two
// Airflow operations forwarded to AirflowHelper as the module holds it now.
#include "workflow_assist.hpp"
#include "features/facade_common/current_region.hpp"

namespace nvx::workflow_assist {

nb::object deploy(const Args& a) {
    nb::object region = facades::current_region(global("regions"));
    nb::dict keywords;
    keywords["service_key"] = a[0];
    keywords["dag_key"] = a[1];
    keywords["files_path"] = a[2];
    facades::call_with_keywords(region.attr("deploy_workflow"), keywords);
    return nb::none();
}

nb::object facade_get_airflow_params(const Args&) { return helper().attr("get_airflow_params")(); }

nb::object facade_run_airflow_task(const Args& a) {
    facades::call_with_keywords(helper().attr("run_airflow_task"), a.keywords());
    return nb::none();
}

}  // namespace nvx::workflow_assist
