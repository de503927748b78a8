// The settings' proxies as the HTTP and AWS SDK clients take them; for the
// modules that hand the settings' proxy to a client of their own.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx {

// {"http": …, "https": …} from settings.get_proxy_conf_tuple() when
// settings.proxy_enabled, else None; both read now.
inline nb::object settings_proxy_map(nb::handle settings) {
    if (!truthy(settings.attr("proxy_enabled"))) return nb::none();
    auto [http, https] = unpack<2>(settings.attr("get_proxy_conf_tuple")());
    nb::dict proxies;
    proxies["http"] = http;
    proxies["https"] = https;
    return proxies;
}

// settings.get_requests_proxy_settings(): the (proxies, verify) pair one
// requests call takes, read now.
struct RequestsProxies {
    nb::object proxies;
    nb::object verify;
};

inline RequestsProxies requests_proxies(nb::handle settings) {
    auto [proxies, verify] = unpack<2>(settings.attr("get_requests_proxy_settings")());
    return {proxies, verify};
}

}  // namespace nvx
