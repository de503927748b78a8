// Files written under a temporary name beside their target and moved onto it
// once complete, so the target's name never shows a partial file (the
// download from a worker and the local copy; the S3 client's managed download
// does the same by itself). Bodies in download_route.cpp.
#pragma once

#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

// Creates the folder of `target` with every missing parent, when it does not
// exist.
void make_parent_folders(nb::handle target);
// Creates an empty file in the target's folder (exclusively, mode 0666 less
// the umask, as a plain open gives) and returns its path. The name is short
// and of fixed length, not derived from the target's: the target's own name
// may already be as long as the folder allows.
nb::object stage_beside(nb::handle target);
// os.replace(temp, target); then, unless `epoch` is None, both times of the
// target set to it.
void move_into_place(nb::handle temp, nb::handle target, nb::handle epoch);
// Removes the temporary file if it is still there. Used while another error
// is on its way: a failure to remove it gives way to that error.
void discard_staged(nb::handle temp);

}  // namespace nvx::file_transfer_route
