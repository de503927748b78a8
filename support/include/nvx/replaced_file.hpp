// A file written beside its target and put in the target's place by one
// rename, so the target is never seen half-written, and the temporary copies
// that saves killed midway left behind are removed by the next save.
//
// The temporary file is "." + the target's name + "." + a random part +
// ".tmp" in the target's folder (a name too long for the folder's limit uses a
// digest of the target's name instead), so a target's leftovers are told from
// every other file's. The writer holds an exclusive flock on its temporary file
// from its creation to the rename; a leftover is a file of the target's naming
// that no process holds (a killed writer's lock goes with it), so a save in
// progress in another thread or process is never taken for one.
//
//     nvx::ReplacedFile out(path);          // leftovers removed, temporary file created 0600
//     write through out.path(), or a copy of out.fd() (os.dup: closing the original would drop the lock)
//     out.commit(0400);                     // flushed, mode set, renamed onto path
//
// A ReplacedFile not committed removes its temporary file.
//
// Savers whose temporary name is fixed (the worksheet file's "<path>.temp",
// the exports' "<target>.tmp") give that ending: the temporary file is the
// target's name and the ending, held by the same exclusive flock from its
// creation to the rename, so two saves of one target take turns rather than
// removing each other's file in progress. A file under that name that no
// process holds is a dead save's leftover and is removed first; one that a
// save holds is waited for (the wait hears Ctrl-C). Not committed, such a file
// stays where it is, unheld, as those savers leave a failed save's file: the
// next save to the target removes it.
#pragma once

#include "nvx/nvx.hpp"

#include <string>
#include <string_view>

namespace NVX_NAMESPACE {

class ReplacedFile {
public:
    // `create_mode` is the temporary file's mode at creation (the umask applies,
    // as for open()): 0600 for secrets, 0666 for what a plain open() would make.
    explicit ReplacedFile(nb::handle target, unsigned create_mode = 0600);
    // The temporary file is the target's name followed by `fixed_ending`.
    ReplacedFile(nb::handle target, unsigned create_mode, std::string_view fixed_ending);
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    // The temporary file's path, a Python text, for writers that open a path.
    nb::object path() const { return temp_; }
    // The open descriptor that holds the lock.
    int fd() const { return fd_; }
    // Flushes the file to disk, gives it `final_mode` unless negative, renames
    // it onto the target (os.fsync, os.fchmod, os.replace, looked up at the
    // call, so their failures are Python's own) and flushes the folder.
    void commit(int final_mode = -1);

private:
    nb::object target_, temp_;
    std::string os_target_, os_temp_, os_folder_;
    int fd_ = -1;
    bool fixed_ = false;
};

// A ReplacedFile kept by a Python object across calls (a download whose parts
// arrive one call at a time): dropped uncommitted, it removes its temporary
// file, as the C++ object does at the end of its scope.
nb::object held_replaced_file(nb::handle target, unsigned create_mode = 0600);
// The ReplacedFile that held_replaced_file made (TypeError for anything else).
ReplacedFile& replaced_file_of(nb::handle held);

// Removes the leftover temporary files (see above) that no writer holds of
// every target in `folder` whose name ends with `ending` (and of the
// digest-named ones): for files each saved once under a name of their own,
// such as key pairs, whose leftovers no later save of the same name would meet.
// A ReplacedFile removes its own target's leftovers by itself.
void remove_leftover_temporaries_in(nb::handle folder, std::string_view ending);

}  // namespace NVX_NAMESPACE
