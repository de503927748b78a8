// experiment_assist's internal header: the module handle and the bodies of
// MLFlowTrackingServerMgr and of the `experiments` facade (module.cpp places
// them in the classes' order). a[0] is each function's first parameter.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::experiment_assist {

// The module, kept by its body: operations read its names (`os`, `CoreSpec`,
// `core_scope_glbl`, the gateway classes, `MLFlowTrackingServerMgr`) when they
// run, so a name replaced in the module takes effect.
extern nb::handle Module;

// tracking.cpp: MLFlowTrackingServerMgr. MLflow is imported inside the
// operations, at each call.
extern ClassCell manager_cell;
nb::object manager_init(const Args& a);                  // __init__(self, k8s_console_gateway=None)
nb::object create_k8s_client(const Args& a);             // _create_k8s_client()
nb::object get_tracking_server_settings(const Args& a);  // (self, service_name=None, service_key=None)
nb::object connect_to_mlflow(const Args& a);             // (self, service_name=None, service_key=None)
nb::object configure(const Args& a);                     // (self, service_name=None, service_key=None,
                                                         //  experiment_name=None, username=None)

// facade.cpp: experiments.configure(service_name=None, service_key=None, experiment_name=None)
nb::object facade_configure(const Args& a);

}  // namespace nvx::experiment_assist
