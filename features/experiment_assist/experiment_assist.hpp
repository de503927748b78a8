// experiment_assist's internal header: what the tracking server manager's
// operations (tracking.cpp) share with the module body.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::experiment_assist {

// tracking.cpp: MLFlowTrackingServerMgr. MLflow is imported inside the
// operations, at each call.
extern ClassCell manager_cell;

}  // namespace nvx::experiment_assist
