// Addresses joined to paths. A region's address is kept as the user gave it,
// often copied from a browser with a trailing "/"; the URLs made from it must
// still have exactly one "/" between the address and the path.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx {

// base without its trailing "/"s, one "/", then path as it is (the caller's
// path pieces, an empty one included, are its own); nothing is escaped and
// texts stay Python texts (a lone surrogate survives). The pieces are joined
// with Python's +, so an address that is no text (None) fails with its
// TypeError as before; callers that compose plain text pass str() of theirs.
inline nb::object url_join(nb::handle base, nb::handle path) {
    nb::object head = PyUnicode_Check(base.ptr()) ? base.attr("rstrip")("/") : nb::borrow(base);
    return head + nb::str("/") + nb::borrow(path);
}

}  // namespace nvx
