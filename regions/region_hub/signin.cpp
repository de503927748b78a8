// Sign-in to a region, sign-out and the default region flag; the facade's
// refusal to be instantiated and its worker test. Stored regions live in the
// settings file only: every read and save goes through core_settings_glbl,
// read at call time, and every line goes to Region's class logger.
#include "region_hub.hpp"

#include <string>

namespace nvx::region_hub {

namespace {

// Sign-in and both sign-outs change the stored regions in the same way: they read the whole list,
// extend it or build a reduced one, and hand the whole list to save_k8s_config_list.
nb::object settings() { return global("core_settings_glbl"); }

}  // namespace

NVX_DEF(running_on_a_worker, "bool") { return nb::bool_(truthy(global("core_scope_glbl").attr("is_worker"))); }

// Credentials are traded for tokens, the tokens are tried on the region's console, and only then
// is the record stored and a Region built. A refused sign-in or connection therefore raises before
// the stored list is touched.
NVX_DEF(login, "Region", (url, "str"), (email, "str"), (password, "str | None", nvx::none_value),
        (refresh_token, "str | None", nvx::none_value), (save_password, "bool", false),
        (access_token, "str | None", nvx::none_value), (save_config, "bool", true), (args, "", nvx::star),
        (kwargs, "", nvx::star_star)) {
    // An address without its scheme (copied without "https://") would fail deep in the HTTP client.
    if (PyUnicode_Check(url.ptr())) {
        nb::object lower = url.attr("lower")();
        if (!truthy(lower.attr("startswith")(nb::make_tuple("http://", "https://"))))
            raise_text(PyExc_ValueError, (Text() << "The region URL must begin with http:// or https:// (as in "
                                                    "https://region.example.com), not "
                                                 << nb::repr(url))
                                             .done());
    }
    // The token manager is taken when first needed: loading the module does not load token_desk.
    nb::object manager = import_attr("norvanecore.token_desk", "K8sTokenManager")(
        "host_url"_a = url, "email"_a = email, "password"_a = password, "refresh_token"_a = refresh_token,
        "access_token"_a = access_token);
    // From here on the tokens and username come from this answer, not from the arguments, so a
    // sign-in by password and one by refresh token continue alike.
    nb::object auth = manager.attr("login_with_credentials")();
    nb::object username = auth.attr("username");
    nb::object config =
        global("K8sConfig")("host_url"_a = url, "email"_a = email, "refresh_token"_a = auth.attr("refresh_token"),
                            "access_token"_a = auth.attr("access_token"), "username"_a = username);
    // This object serves only the gateway for the connection test; the Region handed to the caller
    // is built separately at the end.
    nb::object k8s_region =
        global("K8sRegion")("k8s_config"_a = config, "name"_a = "k8s", "long_name"_a = "k8s", "short_name"_a = "k8s");
    nb::object gateway = global("K8sConsoleGateway")(k8s_region);
    // One call does two jobs: it shows that the region accepts the new tokens, and it brings the
    // names stored in the record.
    auto [definition, result] = unpack<2>(gateway.attr("get_cluster_definition")());
    if (!truthy(result.attr("success")))
        raise_text(PyExc_ConnectionError,
                   (Text() << "Could not connect to Norvane AI region. " << result.attr("msgs")).done());
    // Plain assertions: under -O the values are not even asked for their truth.
    check_that([&] { return truthy(definition); }, "Could not locate K8s cluster definition");
    // Both names must be set before the list is saved below, or the stored record would lack them.
    config.attr("region_name") = definition.attr("region_name");
    config.attr("cluster_name") = definition.attr("name");
    // Both conditions count: a sign-in by refresh token alone has no password to keep, even with
    // save_password set.
    if (truthy(save_password) && truthy(password)) config.attr("set_password")(password);
    // With save_config false the caller still gets a working Region, but get_region_list will not
    // list it, since that reads the stored records only.
    if (truthy(save_config)) {
        nb::object stored = settings().attr("get_k8s_config_list")();
        stored.attr("append")(config);
        settings().attr("save_k8s_config_list")(stored);
    }
    // Checked after the save on purpose: the record stays stored.
    check_that([&] { return truthy(username); },
               [&] { return (Text() << "Could not locate username for region: " << config.attr("key")).done(); });
    // The access token is not passed on, so the Region starts with None for it and its gateway is
    // created from the refresh token.
    nb::object region = global("Region")("url"_a = url, "email"_a = email, "username"_a = username,
                                         "refresh_token"_a = auth.attr("refresh_token"));
    Logger::of(global("Region")).info((Text() << "Logged in to region: " << region.attr("key")).done());
    return region;
}

// all_regions wins over region_key when both are given. No match, no stored region and no key are
// logged and not raised, so a caller cannot tell these outcomes from the return value, which is
// None in each case.
NVX_DEF(regions_logout, "", (region_key, "str | None", nvx::none_value), (all_regions, "bool", false),
        (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::object stored = settings().attr("get_k8s_config_list")();
    if (truthy(all_regions)) {
        // The count is taken before the save because the message needs it. An empty list returns
        // early, without writing the settings.
        Py_ssize_t count = nb::len(stored);
        if (count == 0) {
            Logger::of(global("Region")).info("No regions found to logout from.");
            return nb::none();
        }
        settings().attr("save_k8s_config_list")(nb::list());
        // One region gives "Logged out from 1 region."; three give "Logged out from all 3
        // regions."
        bool plural = count >= 2;
        Logger::of(global("Region"))
            .info((Text() << "Logged out from" << (plural ? " all" : "") << " " << std::to_string(count) << " region"
                          << (plural ? "s" : "") << ".")
                      .done());
        return nb::none();
    }
    if (!truthy(region_key)) {
        Logger::of(global("Region"))
            .error(
                "Please provide a region key to logout from, or set all regions parameter to true to logout from all "
                "regions.");
        return nb::none();
    }
    // Schemes are removed because the comparison below is against host_dns, which has none.
    nb::str key = without_schemes(region_key);
    nb::object username = nb::str("");
    nb::object host = key;
    if (contains(key, "@")) {
        // `username, host = key.split("@")`: a key with two "@" is Python's ValueError.
        auto [user_part, host_part] = unpack<2>(key.attr("split")("@"));
        username = user_part;
        host = host_part;
    }
    bool by_user = truthy(username);
    nb::list kept, removed;
    // The loop does not stop at the first match, so several records for one host go in a single
    // call. The keys are gathered for the message, the other records for the save.
    for (nb::handle record : stored) {
        bool match = equals(record.attr("host_dns"), host) && (!by_user || equals(record.attr("username"), username));
        if (match) removed.append(record.attr("key"));
        else kept.append(record);
    }
    // With nothing matched the list is unchanged, so the settings are not written.
    if (nb::len(removed) == 0) {
        Logger::of(global("Region")).info("No regions found to logout from.");
        return nb::none();
    }
    settings().attr("save_k8s_config_list")(kept);
    Logger::of(global("Region"))
        .info((Text() << "Logged out from region" << (nb::len(removed) >= 2 ? "s" : "") << ": "
                      << nb::str(", ").attr("join")(removed))
                  .done());
    return nb::none();
}

// Unlike regions_logout, this compares the username every time, so other users signed in to the
// same host stay stored.
NVX_DEF(logout, "", (self)) {
    nb::object stored = settings().attr("get_k8s_config_list")();
    nb::object host = self.attr("host_dns"), username = self.attr("username");
    nb::list kept;
    bool matched = false;
    for (nb::handle record : stored) {
        if (equals(record.attr("host_dns"), host) && equals(record.attr("username"), username)) matched = true;
        else kept.append(record);
    }
    // Without a matching record neither the settings nor this object's refresh token is changed.
    if (!matched) {
        Logger::of(global("Region"))
            .warning((Text() << "Could not logout from region: " << self.attr("key") << ".").done());
        return nb::none();
    }
    settings().attr("save_k8s_config_list")(kept);
    // Reached only once the save has returned, so an exception from the save leaves the object's
    // token as it was.
    self.attr("refresh_token") = nb::str("");
    Logger::of(global("Region")).info((Text() << "Logged out from region: " << self.attr("key") << ".").done());
    return nb::none();
}

// The key is written without a search of the stored regions, which set_default_region makes first.
// get_region falls back on this value when it has neither a key nor a remembered region.
NVX_DEF(set_default, "", (self)) {
    nb::object key = self.attr("key");
    settings().attr("k8s__default_region_key") = key;
    Logger::of(global("Region")).info((Text() << "Changed default region to: " << key).done());
    return nb::none();
}

}  // namespace nvx::region_hub
