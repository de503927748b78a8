// The region factory, the worker shortcuts of regions and task runs.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object run_task(const Args&) { not_built("run_task"); }
nb::object region_factory(const Args&) { not_built("region_factory"); }
nb::object regions_get_local_worker(const Args&) { not_built("get_local_worker"); }
nb::object regions_create_worker(const Args&) { not_built("create_worker"); }
nb::object regions_get_or_create_worker(const Args&) { not_built("get_or_create_worker"); }
nb::object regions_run_task(const Args&) { not_built("run_task"); }

}  // namespace nvx::region_hub
