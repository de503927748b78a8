// The `experiments` facade: one call configures experiment tracking through a
// fresh MLFlowTrackingServerMgr and reports the outcome in the log only.
#include "experiment_assist.hpp"

namespace nvx::experiment_assist {

NVX_DEF(facade_configure, "", (service_name, "Optional[str]", nvx::none_value),
        (service_key, "Optional[str]", nvx::none_value), (experiment_name, "Optional[str]", nvx::none_value)) {
    try {
        nb::object manager_class = global("MLFlowTrackingServerMgr");
        nb::object manager = manager_class();
        // No username is passed, so the manager takes it from core_scope_glbl when an experiment
        // name is given. The experiment id it returns is not used here.
        auto [experiment_id, configured_name, using_external_service] = unpack<3>(manager.attr("configure")(
            "service_name"_a = service_name, "service_key"_a = service_key, "experiment_name"_a = experiment_name));
        Logger logger = Logger::object(manager_class.attr("logger"));
        // A fall back to the local store comes back as (id, None, False) and takes the error
        // branch, even though the experiment may have been found or created there.
        if (truthy(using_external_service) && !configured_name.is_none())
            logger.info((Text() << "Configured MLflow service " << configured_name).done());
        else
            logger.error("Could not configure MLflow service. Please make sure you entered the correct service_name or "
                         "service_key params.");
    } catch (nb::python_error& e) {
        // Covers a failed import of MLflow or a failed experiment call too: what is not rethrown
        // here is logged with its exception details, and the caller gets None.
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(global("MLFlowTrackingServerMgr")).error("Could not configure MLflow service", exc_info_handled());
    }
    return nb::none();
}

}  // namespace nvx::experiment_assist
