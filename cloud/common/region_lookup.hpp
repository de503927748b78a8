// The region of a cloud and a region name, for callers that may name any
// cloud (a local machine, a saved connection, a cloud account).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::cloud {

// The first available region of that cloud and name (CloudRegions.find); when
// there is none, for cloud "AWS" the AWS region of that name from the built-in
// table, by the same rules (cloud upper-cased, name lower-cased), and for
// cloud "local" the local region; otherwise find's SystemError. The classes
// are read from norvanecore.cloud_spec when it runs.
nb::object find_region(nb::handle cloud, nb::handle region_name);

}  // namespace nvx::cloud
