// The provider operations of NodeManager and CloudKeyPairManager are abstract:
// each kind implements them. The base bodies run only when a kind calls them
// explicitly through the base class, and then do nothing.
#include "node_management.hpp"

namespace nvx::cloud_machine {

nb::object provider_base_body(const Args&) { return nb::none(); }

}  // namespace nvx::cloud_machine
