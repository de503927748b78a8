// local_dataset's internal header: what the sources (one per concern) share.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::local_dataset {

// A path as the operating system takes it: os.fsencode's bytes (surrogate
// escapes back to their bytes). Nothing when it holds a NUL byte, which no
// file name can.
std::optional<std::string> os_path(nb::handle path);
// OSError (or its errno subclass) for errno `err`, naming the path as given.
[[noreturn]] void raise_os_error(int err, nb::handle filename, nb::handle filename2 = nb::handle());

}  // namespace nvx::local_dataset
