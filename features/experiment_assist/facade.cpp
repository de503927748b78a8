// The `experiments` facade: one call configures experiment tracking through a
// fresh MLFlowTrackingServerMgr and reports the outcome in the log only.
#include "experiment_assist.hpp"

namespace nvx::experiment_assist {

nb::object facade_configure(const Args& a) {
    try {
        nb::object manager_class = global("MLFlowTrackingServerMgr");
        nb::object manager = manager_class();
        auto [experiment_id, service_name, using_external_service] = unpack<3>(manager.attr("configure")(
            "service_name"_a = a[0], "service_key"_a = a[1], "experiment_name"_a = a[2]));
        nb::object logger = manager_class.attr("logger");
        if (truthy(using_external_service) && !service_name.is_none())
            logger.attr("info")((Text() << "Configured MLflow service " << service_name).done());
        else
            logger.attr("error")(
                "Could not configure MLflow service. Please make sure you entered the correct service_name or "
                "service_key params.");
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        global("MLFlowTrackingServerMgr").attr("logger").attr("error")("Could not configure MLflow service",
                                                                       "exc_info"_a = true);
    }
    return nb::none();
}

}  // namespace nvx::experiment_assist
