// file_transfer_desk's internal header: what the request's and the manager's
// operations share.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::file_transfer_desk {

// An instance test that honours derived classes; the kind is read from the
// module at call time.
inline bool is_kind(nb::handle record, const char* kind) { return is_instance(record, global(kind)); }

}  // namespace nvx::file_transfer_desk
