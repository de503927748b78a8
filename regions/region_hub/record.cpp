// Region as a record: its fields, identity (host_dns, key, equality, the
// default flag), its text forms (nvx/listing.hpp), its console gateway and the
// two token accessors; and the helpers the other operations share.
#include "nvx/listing.hpp"
#include "region_hub.hpp"

#include <string>

namespace nvx::region_hub {

namespace {

constexpr const char* kHeader = "key,url,username,email,is_default";

// The eleven cached lists, in the order the constructor makes them.
constexpr const char* kCachedLists[] = {
    "addon_list",     "worker_list",   "model_prefix_list", "model_deployment_list",
    "model_list",     "app_prefix_list", "app_deployment_setting_list", "app_list",
    "connection_list", "worker_size_list", "worker_image_list",
};

std::string mangled(const char* name) { return std::string("_Region__") + name; }

nb::object token_manager(nb::handle self) { return self.attr("_console_client").attr("k8s_token_manager"); }

}  // namespace

// --- shared helpers ----------------------------------------------------------

nb::object field(nb::handle self, const char* name) { return self.attr(mangled(name).c_str()); }

void set_field(nb::handle self, const char* name, nb::handle value) {
    self.attr(mangled(name).c_str()) = value;
}

nb::str without_schemes(nb::handle text) {
    return str(text.attr("replace")("https://", "").attr("replace")("http://", ""));
}

nb::object now() { return global("datetime").attr("now")(); }

bool is_stale(nb::handle last_loaded, nb::handle period_sec) {
    if (last_loaded.is_none()) return true;
    nb::object age = (now() - last_loaded).attr("total_seconds")();
    return greater(age, period_sec);
}

nb::object read_only_copy(nb::handle cached_list) {
    nb::object copied = global("copy").attr("copy")(cached_list);
    copied.attr("read_only") = nb::bool_(true);
    return copied;
}

nb::str error_text(nb::handle result) {
    return (Text() << formatted(result.attr("msg")) << " " << formatted(result.attr("details"))).done();
}

[[noreturn]] void refuse_stage(const char* stage, nb::handle result) {
    raise_text(PyExc_SystemError, (Text() << stage << error_text(result)).done());
}

// --- the record ----------------------------------------------------------------

nb::object init(const Args& a) {
    nb::handle self = a[0];
    self.attr("url") = a[1];
    self.attr("email") = a[2];
    self.attr("username") = a[3];
    self.attr("refresh_token") = a[4];
    self.attr("_access_token") = a[5];
    self.attr("_running_on_a_notebook") = nb::none();
    // The gateway is made now, without contacting the console.
    self.attr("_console_client") = self.attr("_create_console_client")();
    nb::object list_type = global("NvxList");
    for (const char* name : kCachedLists) {
        set_field(self, name, list_type());
        set_field(self, (std::string(name) + "_last_loaded").c_str(), nb::none());
    }
    return nb::none();
}

nb::object get_csv_header(const Args&) { return nb::str(kHeader); }

nb::object to_str(const Args& a) {
    nb::handle self = a[0];
    return listing::line({{self.attr("key")},
                          {self.attr("url")},
                          {self.attr("username")},
                          {self.attr("email")},
                          {self.attr("is_default")}});
}

nb::object to_repr(const Args& a) { return listing::representation(a[0], "Region"); }

nb::object region_eq(const Args& a) {
    if (!is_instance(a[1], global("Region")))
        raise(PyExc_AttributeError, "Not comparing to a region object");
    return nb::bool_(equals(a[0].attr("key"), a[1].attr("key")));
}

nb::object host_dns(const Args& a) { return without_schemes(a[0].attr("url")); }

nb::object key(const Args& a) {
    return (Text() << formatted(a[0].attr("username")) << "@" << formatted(a[0].attr("host_dns"))).done();
}

nb::object is_default(const Args& a) {
    nb::object stored = global("core_settings_glbl").attr("k8s__default_region_key");
    return nb::bool_(equals(stored, a[0].attr("key")));
}

nb::object create_console_client(const Args& a) {
    nb::handle self = a[0];
    return global("K8sConsoleGatewayFactory")
        .attr("create")("host_url"_a = self.attr("url"), "refresh_token"_a = self.attr("refresh_token"),
                        "email"_a = self.attr("email"), "access_token"_a = self.attr("_access_token"));
}

nb::object get_k8s_region(const Args& a) { return a[0].attr("_console_client").attr("region"); }

// --- tokens ----------------------------------------------------------------------

nb::object get_access_token(const Args& a) { return token_manager(a[0]).attr("get_access_token")(); }

nb::object get_refresh_and_access_token(const Args& a) {
    nb::object token = token_manager(a[0]).attr("login_with_credentials")();
    return nb::make_tuple(token.attr("refresh_token"), token.attr("access_token"));
}

}  // namespace nvx::region_hub
