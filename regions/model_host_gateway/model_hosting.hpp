// model_host_gateway's internal header: what its files (urls.cpp, gateway.cpp,
// api_meta.cpp) share.
#pragma once

#include "nvx/nvx.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::model_hosting {

// The settings' (proxies, verify) pair, read once per operation.
RequestsProxies proxy_settings();

}  // namespace nvx::model_hosting
