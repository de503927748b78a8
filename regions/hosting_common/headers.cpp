// The request headers both hosting gateways send.
#include "regions/hosting_common/hosting.hpp"

namespace nvx::hosting {

NVX_DEF(get_header_dict, "Dict[str, str]", (token, "str")) {
    check(!token.is_none());
    nb::dict headers;
    headers["Authorization"] = (Text() << "Bearer " << token).done();
    return headers;
}

}  // namespace nvx::hosting
