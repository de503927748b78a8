// The local folder that mirrors one worker's files (staging for uploads,
// the download mirror), shared by saving and loading worksheet files.
#pragma once

#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

// root / <worker name> / <the worker path less every home prefix>, with
// `folder_only` the folder part of it. What remains of the worker path is
// taken as relative (separators and "." parts dropped), so the result always
// lies inside the worker's own folder below `root`: a worker name that is no
// single plain folder name, a rest that climbs with "..", names a drive or
// does not end in a file name is refused with ValueError. A removed home
// prefix leaves a separator behind, so the folders on either side of it stay
// apart and the file keeps the worker path's own name (an upload puts it under
// that name into the worker path's folder).
inline nb::object worker_folder_path(nb::handle root, nb::handle node, nb::handle worker_path, bool folder_only) {
    nb::object os = global("os");
    nb::object os_path = os.attr("path");
    nb::object sep = os.attr("sep"), altsep = os.attr("altsep");
    nb::str nul("\0", 1);
    auto has_drive = [&](nb::handle part) { return truthy(nb::object(os_path.attr("splitdrive")(part))[0]); };

    nb::object name = node.attr("name");
    bool plain = PyUnicode_Check(name.ptr()) && truthy(name) && !name.equal(nb::str(".")) &&
                 !name.equal(nb::str("..")) && !contains(name, "/") && !contains(name, sep) &&
                 !(!altsep.is_none() && contains(name, altsep)) && !contains(name, nul) && !has_drive(name);
    if (!plain)
        raise_text(PyExc_ValueError,
                   (Text() << "Refusing worker name that is not one plain folder name: " << name).done());

    nb::str home_prefix = (Text() << global("CoreSpec").attr("NODE_HOME_PATH") << "/").done();
    nb::object rest = worker_path.attr("replace")(home_prefix, "/");
    if (!sep.equal(nb::str("/"))) rest = rest.attr("replace")(sep, "/");
    if (!altsep.is_none() && !altsep.equal(nb::str("/"))) rest = rest.attr("replace")(altsep, "/");

    nb::list parts;
    bool refused = false, named = false;
    for (nb::handle part : rest.attr("split")("/")) {
        named = truthy(part) && !part.equal(nb::str("."));
        if (!named) continue;
        if (part.equal(nb::str("..")) || contains(part, nul) || has_drive(part)) refused = true;
        parts.append(part);
    }
    if (refused || !named)
        raise_text(PyExc_ValueError,
                   (Text() << "Refusing worker path outside the worker's folder: " << worker_path).done());

    nb::object path = os_path.attr("join")(root, name);
    size_t keep = nb::len(parts) - (folder_only ? 1 : 0);
    for (size_t i = 0; i < keep; ++i) path = os_path.attr("join")(path, parts[i]);
    return path;
}

}  // namespace nvx::sheet_hub
