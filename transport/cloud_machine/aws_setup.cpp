// AWSNodeManager: constructor, session, EC2 client and machine images.
#include "node_management.hpp"
#include "cloud/cloud_definitions/aws_session.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::cloud_machine {

namespace {

// {"Name": name, "Values": [value]}: one EC2 filter.
nb::dict ec2_filter(const char* name, const char* value) {
    // The value is sent unescaped, so a "*" in it acts as a wildcard, which the image name filter
    // below depends on.
    nb::dict f;
    f["Name"] = name;
    nb::list values;
    values.append(nb::str(value));
    f["Values"] = values;
    return f;
}

}  // namespace

// The base constructor runs first with the region; auth and username are stored only once all the
// checks have passed. _get_client later reads auth for the session, and the instance listing
// filters by username.
NVX_DEF(aws_init, "", (self), (region, "CloudRegion"), (auth, "AWSCloudAuth"), (username, "str")) {
    AWSNodeManagerClass.super(self).attr("__init__")(region);
    check(!auth.is_none());
    check_that([&] { return is_instance(auth, global("AWSCloudAuth")); });
    check(!username.is_none());
    self.attr("auth") = auth;
    self.attr("username") = username;
    return nb::none();
}

// Takes the auth alone and no self, matching the call in _get_client, which passes only self.auth.
NVX_DEF(aws_create_session, "Session", (auth, "AWSCloudAuth")) { return aws_session_of(auth); }

// Builds a new session and client on each call and caches neither, so changed network settings
// apply from the next call on.
NVX_DEF(aws_get_client, "BaseClient", (self)) {
    nb::object settings = self.attr("core_settings");
    nb::object verify = nb::bool_(!truthy(settings.attr("network__bypass_ssl_verification")));
    nb::object proxies = settings_proxy_map(settings);
    // An empty map is not the same as None here: given None, botocore would look for proxies in
    // the environment.
    if (proxies.is_none()) proxies = nb::dict();
    nb::dict retries;
    // botocore counts retries here, not the first request: 1 means at most two requests for one
    // call.
    retries["max_attempts"] = 1;
    retries["mode"] = "standard";
    nb::object config = import_attr("botocore.config", "Config")("retries"_a = retries, "proxies"_a = proxies);
    // Settings, proxies and region are read before the lock is taken, which keeps the locked part
    // to the session and the client.
    nb::object region_name = self.attr("region").attr("name");
    // One thread at a time makes a session and a client; using them needs no lock.
    LockGuard guard(global("aws_node_manager_client_lock"));
    nb::object session = self.attr("_create_session")(self.attr("auth"));
    // No endpoint: the SDK's own for the region, or AWS_ENDPOINT_URL when set.
    return session.attr("client")("ec2", "region_name"_a = region_name, "config"_a = config, "verify"_a = verify);
}

// Provider errors are not caught here, so the result is always a success; no matching image gives
// an empty list.
NVX_DEF(aws_list_instance_templates, "Tuple[List[InstanceTemplate], OPResult]", (self), (is_public, "bool", true)) {
    nb::object client = self.attr("_get_client")();
    nb::list filters;
    filters.append(ec2_filter("name", "NORVANE_AI_*"));
    // Filters are combined with AND. With is_public false this one is left out, so public and
    // private images both match, not just the private ones.
    if (truthy(is_public)) filters.append(ec2_filter("is-public", "true"));
    nb::object response = client.attr("describe_images")("Filters"_a = filters);
    nb::list templates;
    if (contains(response, "Images")) {
        nb::object parse = import_attr("dateutil.parser", "parse");
        nb::object create_from = global("InstanceTemplate").attr("create_from");
        nb::object region = self.attr("region");
        for (nb::handle image : response[nb::str("Images")]) {
            check_signals();
            // The clock time as written, its zone dropped (not converted to local time).
            nb::object created = parse(image[nb::str("CreationDate")]).attr("replace")("tzinfo"_a = nb::none());
            nb::object found = create_from("image_template_id"_a = image[nb::str("ImageId")],
                                           "image_template_name"_a = image[nb::str("Name")],
                                           "creation_date"_a = created, "region"_a = region);
            // create_from may give None for an image; that image is left out and the listing goes
            // on.
            if (!found.is_none()) templates.append(found);
        }
    }
    return pair(templates, success());
}

// The value goes in unconverted, so callers must replace None beforehand, as key pair creation and
// launch do for the names.
nb::dict ec2_tag(const char* key, nb::handle value) {
    nb::dict t;
    t["Key"] = key;
    t["Value"] = value;
    return t;
}

// One specification holding all the tags. The resource type must be one the request creates:
// "key-pair" for create_key_pair, "instance" for run_instances.
nb::list ec2_tagging(const char* resource_type, nb::handle tags) {
    nb::dict tagged;
    tagged["ResourceType"] = resource_type;
    tagged["Tags"] = tags;
    nb::list tagging;
    tagging.append(tagged);
    return tagging;
}

}  // namespace nvx::cloud_machine
