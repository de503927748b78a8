// experiment_assist's internal header: the bodies of
// MLFlowTrackingServerMgr and of the `experiments` facade (module.cpp places
// them in the classes' order).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::experiment_assist {

// tracking.cpp: MLFlowTrackingServerMgr. MLflow is imported inside the
// operations, at each call.
extern ClassCell manager_cell;
extern const Def manager_init;       // __init__
extern const Def create_k8s_client;  // _create_k8s_client
extern const Def get_tracking_server_settings;
extern const Def connect_to_mlflow;
extern const Def configure;

// facade.cpp: experiments.configure
extern const Def facade_configure;

}  // namespace nvx::experiment_assist
