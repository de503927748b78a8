// Building, registering and finding models on the worker.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object build_model(const Args&) { not_built("build_model"); }
nb::object register_model(const Args&) { not_built("register_model"); }
nb::object find_model(const Args&) { not_built("find_model"); }

}  // namespace nvx::proc_hub
