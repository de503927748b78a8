// The region registry: the signed-in regions listed anew from the settings
// file, a region found by key (in full or by host), the default region and
// the current one, remembered as the facade's `__last_region`.
#include "region_hub.hpp"

namespace nvx::region_hub {

namespace {

constexpr const char* last_region = "_regions__last_region";

nb::object settings() { return global("core_settings_glbl"); }

// The first region of `listed` whose key is `key` or, for a key without "@",
// whose host is `key`; None when none is. Texts compare exactly.
nb::object match(nb::handle listed, nb::handle key) {
    nb::object dns_only = contains(key, "@") ? nb::str("") : nb::borrow<nb::str>(key);
    for (nb::handle region : listed)
        if (equals(region.attr("key"), key) || equals(region.attr("host_dns"), dns_only)) return nb::borrow(region);
    return nb::none();
}

}  // namespace

NVX_DEF(get_region_list, "NvxList[Region]") {
    nb::object listed = global("NvxList")();
    nb::object region_type = global("Region");
    for (nb::handle config : settings().attr("get_k8s_config_list")()) {
        nb::object refresh_token = config.attr("refresh_token");
        if (!truthy(refresh_token)) {
            Logger::of(global("Region"))
                .warning((Text() << "Could not locate refresh token for region: " << config.attr("key")).done());
            continue;
        }
        listed.attr("append")(region_type("url"_a = config.attr("host_url"), "email"_a = config.attr("email"),
                                          "username"_a = config.attr("username"), "refresh_token"_a = refresh_token));
    }
    listed.attr("read_only") = nb::bool_(true);
    return listed;
}

NVX_DEF(get_region, "Region", (region_key, "str | None", nvx::none_value), (args, "", nvx::star),
        (kwargs, "", nvx::star_star)) {
    nb::object facade = global("regions");
    if (!truthy(region_key)) {
        nb::object last = facade.attr(last_region);
        if (!last.is_none()) return last;
        region_key = settings().attr("k8s__default_region_key");
    }
    if (!truthy(region_key))
        raise(PyExc_SystemError,
              "No region key provided and the default cannot be located. Please consider reconfiguring");
    nb::str key = without_schemes(region_key);
    nb::object found = match(facade.attr("get_region_list")(), key);
    if (found.is_none())
        raise_text(PyExc_ConnectionError,
                   (Text() << "Could not locate region: " << key
                           << ". Please verify. If the problem persists, try logging out from all regions and "
                              "re-login to reset region configuration.")
                       .done());
    // The remembered object itself, so its cached lists, workers and tokens stay with the caller.
    nb::object last = facade.attr(last_region);
    if (!last.is_none() && equals(last, found)) return last;
    facade.attr(last_region) = found;
    return found;
}

NVX_DEF(get_default_region, "Region", (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    return global("regions").attr("get_region")(settings().attr("k8s__default_region_key"));
}

NVX_DEF(current_region, "Region", (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::object facade = global("regions");
    nb::object last = facade.attr(last_region);
    if (!last.is_none()) return last;
    return facade.attr("get_default_region")();
}

NVX_DEF(set_default_region, "bool", (region_key, "str"), (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::object listed = global("regions").attr("get_region_list")();
    nb::str key = without_schemes(region_key);
    nb::object found = match(listed, key);
    if (found.is_none()) {
        Logger::of(global("Region")).error((Text() << "Could not locate region: " << key).done());
        return nb::bool_(false);
    }
    settings().attr("k8s__default_region_key") = found.attr("key");
    return nb::bool_(true);
}

}  // namespace nvx::region_hub
