// Files written under a staged name beside their target and moved onto it
// once complete, so the target's name never shows a partial file and the
// previous copy stays whole until then (the download from a worker, the
// download from S3 and the local copy). The staged file is the target's
// ReplacedFile (nvx/replaced_file.hpp): named after its target and locked while
// in use, so the next staging of that target removes what a killed transfer
// left. Bodies in download_route.cpp.
#pragma once

#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

// Creates the folder of `target` with every missing parent, when it does not
// exist.
void make_parent_folders(nb::handle target);
// The staged file of `target`, empty, mode 0666 less the umask (as a plain
// open gives), held by the object returned: dropped before move_into_place,
// it removes itself.
nb::object stage_beside(nb::handle target);
// The staged file's path.
nb::object staged_path(nb::handle staged);
// The staged file flushed and renamed onto its target; then, unless `epoch`
// is None, both times of the target set to it.
void move_into_place(nb::handle staged, nb::handle target, nb::handle epoch);

}  // namespace nvx::file_transfer_route
