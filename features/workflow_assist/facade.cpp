// The `workflows` facade: deployment through the current region, and the two
// Airflow operations forwarded to AirflowHelper as the module holds it now.
#include "workflow_assist.hpp"
#include "features/facade_common/current_region.hpp"

namespace nvx::workflow_assist {

NVX_DEF(deploy, "", (service_key, "str"), (dag_key, "str"), (files_path, "str | None", nvx::none_value)) {
    nb::object region = facades::current_region(global("regions"));
    nb::dict keywords;
    keywords["service_key"] = service_key;
    keywords["dag_key"] = dag_key;
    keywords["files_path"] = files_path;
    facades::call_with_keywords(region.attr("deploy_workflow"), keywords);
    return nb::none();
}

NVX_DEF(facade_get_airflow_params, "dict") { return helper().attr("get_airflow_params")(); }

NVX_DEF(facade_run_airflow_task, "", (kwargs, "", nvx::star_star)) {
    facades::call_with_keywords(helper().attr("run_airflow_task"), kwargs);
    return nb::none();
}

}  // namespace nvx::workflow_assist
