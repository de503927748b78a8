// Addresses joined to paths. A region's address is kept as the user gave it,
// often copied from a browser with a trailing "/"; the URLs made from it must
// still have exactly one "/" between the address and the path.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx {

// str(base) without its trailing "/"s, one "/", then str(path) as it is (the
// caller's path pieces, an empty one included, are its own). Both stay Python
// texts (a lone surrogate survives); nothing is escaped.
inline nb::str url_join(nb::handle base, nb::handle path) {
    return (Text() << str(base).attr("rstrip")("/") << "/" << path).done();
}

}  // namespace nvx
