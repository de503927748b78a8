// The account a multi-part download keeps on its own object between the
// stream's parts (the gateway's client, the worker route), so a failure can say
// what did not arrive whole. The attribute names are the owner's.
#pragma once

#include "nvx/nvx.hpp"

namespace NVX_NAMESPACE {

struct DownloadAccount {
    const char* in_progress;   // (worker path, local path, staged file, epoch, bytes received) or None
    const char* listed_sizes;  // {worker path: size the worker listed} or None
    const char* asked;         // the worker paths asked for, or None
    const char* done;          // the worker paths now whole in place (made on first use)
};

// A count with thousands separators: "10,240".
nb::object grouped(nb::handle count);
// "download of <path> failed: the worker sent <got> of <size> bytes".
nb::object download_shortfall(nb::handle node_path, nb::handle got, nb::handle size);
// The size the worker listed for a path, or None.
nb::object listed_size(const DownloadAccount& account, nb::handle self, nb::handle node_path);
// A listed file's size as the account keeps it, a whole number of bytes (an int, as operator.index gives it);
// TypeError "download of <path> failed: its listed size <size!r> is not a whole number of bytes" otherwise.
nb::object listed_bytes(nb::handle node_path, nb::handle size);
// What is wrong with the file in progress (fewer or more bytes than listed), or a null object.
nb::object incomplete_in_progress(const DownloadAccount& account, nb::handle self);
// Whether the text of `error` names one of `paths` as a whole path, or a file under it (None: none).
bool names_any(nb::handle error, nb::handle paths);
// A file now whole in its place.
void mark_done(const DownloadAccount& account, nb::handle self, nb::handle node_path);
// The failure of a download that did not end whole, in words a user can act on: the files asked for that did
// not arrive and how far the one in progress came; a null object when nothing was left unfinished.
nb::object unfinished_download(const DownloadAccount& account, nb::handle self);
// Starts the stream, `start(request)`, and gives its successful result. A broken stream's own error leaves with a
// note naming what did not arrive (unless it names a file asked for already); a result that is no success is
// SystemError "Cloud not download files. <msg>", followed by what did not arrive.
nb::object start_download(const DownloadAccount& account, nb::handle self, nb::handle start, nb::handle request);

}  // namespace NVX_NAMESPACE
