// cloud_machine's internal header: the module handle, the locks the node
// managers and the cloud manager guard their memory with, and a few shared
// helpers.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::cloud_machine {

// The `__class__` cells of the classes whose constructors reach the next
// constructor of their resolution order (super().__init__).
extern ClassCell AWSNodeManagerClass;
extern ClassCell K8sNodeManagerClass;

// Locks: instance fields hold plain threading.Lock() objects (new_lock());
// C++ takes them with LockGuard(lock) (3 s, then TimeoutError without a
// message); Python code holds them with `with lock:`.
nb::object new_lock();

// ---------------------------------------------------------------------------
// Shared helpers (node_list.cpp)
// ---------------------------------------------------------------------------
nb::object deep_copy(nb::handle o);  // deepcopy(o), the module's name
inline nb::object pair(nb::handle value, nb::handle result) { return nb::make_tuple(value, result); }

// EC2 tags (aws_setup.cpp): {"Key": key, "Value": value}, and the TagSpecifications
// argument that tags one new resource of the given type.
nb::dict ec2_tag(const char* key, nb::handle value);
nb::list ec2_tagging(const char* resource_type, nb::handle tags);

// launch_node's parameters, shared by the base declaration and the two kinds
// that override it with the same signature.
#define NVX_LAUNCH_NODE(name)                                                                                          \
    NVX_DEF(name, "Tuple[Optional[CloudMachine], OPResult]", (self), (instance_type_def, "CloudInstanceTypeDef"),      \
            (instance_config, "CloudInstanceConfig"), (auth, "Optional[CloudAuth]", nvx::none_value),                  \
            (username, "Optional[str]", nvx::none_value), (dry_run, "", false),                                        \
            (wait_until_cloud_provider_ready, "", false), (auto_shut_down_minutes, "int | None", nvx::none_value),     \
            (additional_params, "Optional[AdditionalParams]", nvx::none_value))

}  // namespace nvx::cloud_machine
