// Region as a record: its fields, identity (host_dns, key, equality, the
// default flag), its text forms (nvx/listing.hpp), its console gateway and the
// two token accessors; and the helpers the other operations share.
#include "nvx/listing.hpp"
#include "region_hub.hpp"

#include <string>

namespace nvx::region_hub {

namespace {

// to_str passes its values in this same column order, and nothing here checks that the two agree,
// so a column added, moved or dropped must change in both places.
constexpr const char* kHeader = "key,url,username,email,is_default";

// The eleven cached lists, in the order the constructor makes them.
constexpr const char* kCachedLists[] = {
    "addon_list",      "worker_list",      "model_prefix_list",           "model_deployment_list",
    "model_list",      "app_prefix_list",  "app_deployment_setting_list", "app_list",
    "connection_list", "worker_size_list", "worker_image_list",
};

// C++ gets none of Python's private name mangling, so the class prefix is spelled out here. Pass
// the name without leading underscores: "app_list_last_loaded" gives
// "_Region__app_list_last_loaded".
std::string mangled(const char* name) { return std::string("_Region__") + name; }

nb::object token_manager(nb::handle self) { return self.attr("_console_client").attr("k8s_token_manager"); }

}  // namespace

// --- shared helpers ----------------------------------------------------------

nb::object field(nb::handle self, const char* name) { return self.attr(mangled(name).c_str()); }

// The temporary string from mangled lives until the end of the full expression, so the pointer
// from c_str() stays valid through the assignment.
void set_field(nb::handle self, const char* name, nb::handle value) { self.attr(mangled(name).c_str()) = value; }

nb::str without_schemes(nb::handle text) {
    return str(text.attr("replace")("https://", "").attr("replace")("http://", ""));
}

nb::object now() { return global("datetime").attr("now")(); }

// None is tested first because it cannot be subtracted from a time. total_seconds() counts whole
// days too: a list loaded one day and 5 seconds ago has age 86405, where the plain seconds field
// would give 5.
bool is_stale(nb::handle last_loaded, nb::handle period_sec) {
    if (last_loaded.is_none()) return true;
    nb::object age = (now() - last_loaded).attr("total_seconds")();
    return greater(age, period_sec);
}

// The flag is set on the copy alone, so the cached list itself can still be appended to, as worker
// creation does.
nb::object read_only_copy(nb::handle cached_list) {
    nb::object copied = global("copy").attr("copy")(cached_list);
    copied.attr("read_only") = nb::bool_(true);
    return copied;
}

nb::str error_text(nb::handle result) {
    return (Text() << formatted(result.attr("msg")) << " " << formatted(result.attr("details"))).done();
}

// The stage text runs straight into the error text, so it must bring its own separator: "Launch
// failed: " gives "Launch failed: msg details".
[[noreturn]] void refuse_stage(const char* stage, nb::handle result) {
    raise_text(PyExc_SystemError, (Text() << stage << error_text(result)).done());
}

// --- the record ----------------------------------------------------------------

NVX_DEF(init, "", (self), (url, "str"), (email, "str | None", nvx::none_value),
        (username, "str | None", nvx::none_value), (refresh_token, "str | None", nvx::none_value),
        (access_token, "str | None", nvx::none_value)) {
    // These fields must be set before the gateway is made below, because create_console_client
    // reads the url, email and both tokens back from self.
    self.attr("url") = url;
    self.attr("email") = email;
    self.attr("username") = username;
    self.attr("refresh_token") = refresh_token;
    self.attr("_access_token") = access_token;
    self.attr("_running_on_a_notebook") = nb::none();
    // The gateway is made now, without contacting the console.
    self.attr("_console_client") = self.attr("_create_console_client")();
    // Each list starts empty with a load time of None, which is_stale reports as stale whatever
    // the period, so an empty start is not mistaken for a loaded list.
    nb::object list_type = global("NvxList");
    for (const char* name : kCachedLists) {
        set_field(self, name, list_type());
        set_field(self, (std::string(name) + "_last_loaded").c_str(), nb::none());
    }
    return nb::none();
}

NVX_DEF(get_csv_header, "str", (self)) { return nb::str(kHeader); }

NVX_DEF(to_str, "str", (self)) {
    return listing::line({{self.attr("key")},
                          {self.attr("url")},
                          {self.attr("username")},
                          {self.attr("email")},
                          {self.attr("is_default")}});
}

NVX_DEF(to_repr, "str", (self)) { return listing::representation(self, "Region"); }

// Email, tokens and URL scheme play no part in equality. Anything but a Region raises instead of
// comparing unequal, so test for None first, as get_region does with the remembered region.
NVX_DEF(region_eq, "bool", (self), (other)) {
    if (!is_instance(other, global("Region"))) raise(PyExc_AttributeError, "Not comparing to a region object");
    return nb::bool_(equals(self.attr("key"), other.attr("key")));
}

NVX_DEF(host_dns, "str", (self)) { return without_schemes(self.attr("url")); }

NVX_DEF(record_key, "str", (self)) {
    return (Text() << formatted(self.attr("username")) << "@" << formatted(self.attr("host_dns"))).done();
}

// Compared at each read and not kept on the object, so a change of the default shows at once in
// Region objects that already exist.
NVX_DEF(is_default, "bool", (self)) {
    nb::object stored = global("core_settings_glbl").attr("k8s__default_region_key");
    return nb::bool_(equals(stored, self.attr("key")));
}

NVX_DEF(create_console_client, "K8sConsoleGateway", (self)) {
    return global("K8sConsoleGatewayFactory")
        .attr("create")("host_url"_a = self.attr("url"), "refresh_token"_a = self.attr("refresh_token"),
                        "email"_a = self.attr("email"), "access_token"_a = self.attr("_access_token"));
}

NVX_DEF(get_k8s_region, "K8sRegion", (self)) { return self.attr("_console_client").attr("region"); }

// --- tokens ----------------------------------------------------------------------

NVX_DEF(get_access_token, "str", (self)) { return token_manager(self).attr("get_access_token")(); }

// The refresh token comes first in the pair. Both are strings, so a caller that swaps them gets no
// type error.
NVX_DEF(get_refresh_and_access_token, "tuple[str, str]", (self)) {
    nb::object token = token_manager(self).attr("login_with_credentials")();
    return nb::make_tuple(token.attr("refresh_token"), token.attr("access_token"));
}

}  // namespace nvx::region_hub
