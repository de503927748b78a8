// AWSIAMManager: construction, the session from a named profile or from keys,
// and the IAM and STS clients with the settings' proxies and TLS verification.
#include "user_hub.hpp"
#include "cloud/cloud_definitions/aws_session.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::user_hub {

namespace {

// One client for `service` on a session of its own; the settings are read now.
nb::object make_client(nb::handle self, const char* service) {
    nb::object settings = self.attr("core_settings");
    bool bypass = truthy(settings.attr("network__bypass_ssl_verification"));
    nb::object proxies = settings_proxy_map(settings);
    nb::object config =
        proxies.is_none() ? nb::none() : import_attr("botocore.config", "Config")("proxies"_a = proxies);
    nb::object session = self.attr("_create_session")();
    // No endpoint, retry or time-out of our own: the SDK's, AWS_ENDPOINT_URL included.
    return session.attr("client")(service, "region_name"_a = self.attr("region").attr("name"), "config"_a = config,
                                  "verify"_a = nb::bool_(!bypass));
}

}  // namespace

NVX_DEF(aws_init, "", (self), (region, "CloudRegion"), (auth, "AWSCloudAuth")) {
    AWSIAMManagerClass.super(self).attr("__init__")(region, auth);
    check_that([&] { return is_instance(auth, global("AWSCloudAuth")); });
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("auth") = auth;
    self.attr("iam_client") = self.attr("_get_iam_client")();
    self.attr("sts_client") = self.attr("_get_sts_client")();
    return nb::none();
}

NVX_DEF(aws_get_iam_client, "BaseClient", (self)) { return make_client(self, "iam"); }

NVX_DEF(aws_get_sts_client, "BaseClient", (self)) { return make_client(self, "sts"); }

NVX_DEF(aws_create_session, "Session", (self)) {
    nb::object auth = self.attr("auth");
    return aws_session_of(auth);
}

}  // namespace nvx::user_hub
