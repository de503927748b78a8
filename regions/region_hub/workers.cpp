// Worker lookup and termination.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object get_worker(const Args&) { not_built("get_worker"); }
nb::object remove_worker_from_cache(const Args&) { not_built("remove_worker_from_cache"); }
nb::object terminate_worker(const Args&) { not_built("terminate_worker"); }
nb::object terminate_all_workers(const Args&) { not_built("terminate_all_workers"); }

}  // namespace nvx::region_hub
