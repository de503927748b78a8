// The provider operations of NodeManager and CloudKeyPairManager are abstract:
// each kind implements them. The base bodies run only when a kind calls them
// explicitly through the base class, and then do nothing.
#include "node_management.hpp"

namespace nvx::cloud_machine {

NVX_LAUNCH_NODE(base_launch_node) { return nb::none(); }
NVX_DEF(base_list_instances, "Tuple[Optional[List[CloudMachine]], OPResult]", (self)) { return nb::none(); }
NVX_DEF(base_start_node, "", (self), (instance_id, "str"), (wait_until_cloud_provider_ready, "", false),
        (reboot, "", false)) {
    return nb::none();
}
NVX_DEF(base_stop_node, "", (self), (instance_id, "str")) { return nb::none(); }
NVX_DEF(base_terminate_node, "OPResult", (self), (instance_id, "str"),
        (stop_reason, "Optional[str]", nvx::none_value)) {
    return nb::none();
}
NVX_DEF(base_list_instance_templates, "Tuple[List[InstanceTemplate], OPResult]", (self), (is_public, "bool", true)) {
    return nb::none();
}
NVX_DEF(base_list_instance_types, "Tuple[List[CloudInstanceTypeDef], OPResult]", (self)) { return nb::none(); }

NVX_DEF(base_create_key_pair, "Tuple[Optional[str], OPResult]", (self), (key_pair_name, "str"),
        (username, "Optional[str]")) {
    return nb::none();
}
NVX_DEF(base_delete_key_pair, "", (self), (key_pair_name, "str")) { return nb::none(); }

}  // namespace nvx::cloud_machine
