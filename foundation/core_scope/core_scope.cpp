// core_scope: where and as whom this process runs (user's machine, local
// container, Kubernetes and a worker there, the AWS image, the app host),
// read from environment variables. Loads no other module of the package and
// writes nothing, so it can be loaded before logging and settings.
#include "nvx/nvx.hpp"
#include "nvx/documented.hpp"

#include "foundation/core_scope/cluster_domain.hpp"
#include "foundation/core_scope/local_dev_host.hpp"

// Build setting: the product's own service address, used when no user e-mail is given.
#ifndef NVX_SERVICE_EMAIL
#define NVX_SERVICE_EMAIL "service@norvane.ai"
#endif

namespace nvx::core_scope {

// Makes the Python class CoreScope out of free functions that receive the instance as a handle,
// and creates its process-wide instance as the module loads. The constructor takes a snapshot: the
// Kubernetes, container and stateless flags, the host list and the refresh token. The properties
// are worked out at each read, some from the environment and some from that snapshot, and only the
// decoded public key is cached. A variable changed after loading therefore alters the namespace
// but not is_k8s. The functions reach each other through attributes of the instance, so a subclass
// or an assigned value takes effect in whatever depends on it.
constexpr const char* fallback_username = "norvane_ai";
constexpr const char* ec2_marker_file = "/home/ubuntu/.norvane/is_ec2";

// Values stay Python text throughout: the environment may hold bytes that are
// not UTF-8, and reading it must never fail on its content.
static nb::object env(const char* name) {
    // Presence is tested, not truth: an empty text is returned as it is, and None stands for an
    // absent variable alone. Several callers below rely on that difference.
    std::optional<nb::str> v = getenv(name);
    return v ? nb::object(*v) : nb::none();
}

// The fallback replaces a missing variable only. A variable that yields an empty text gives that
// empty text, not the fallback.
static nb::object env_or(const char* name, const char* fallback) {
    std::optional<nb::str> v = getenv(name);
    return v ? nb::object(*v) : nb::object(nb::str(fallback));
}

// "TRUE" and "True" count, " true" and "1" do not: lower-cased, not trimmed.
static bool flag(const char* name) { return env_or(name, "false").attr("lower")().equal(nb::str("true")); }

// Standard base64 (characters outside the alphabet skipped), then strict UTF-8.
// Every decoding failure is a ValueError kind and reaches the caller.
static nb::object decode_base64_text(nb::handle value) {
    // Both steps fail with subclasses of ValueError, binascii.Error for bad base64 and
    // UnicodeDecodeError for bad UTF-8, so a caller needs to catch one kind only.
    return import_attr("base64", "b64decode")(value).attr("decode")("utf-8");
}

// ---------------------------------------------------------------------------
// Construction and its private steps
// ---------------------------------------------------------------------------

static void init(nb::handle self) {
    // The steps are called through the instance, not as C++ functions, so an override in a Python
    // subclass is honoured during construction.
    self.attr("is_k8s") = self.attr("_is_k8s")();
    self.attr("is_container") = self.attr("_is_container")();
    self.attr("is_stateless") = self.attr("_is_stateless")();
    // None means "not decoded yet". jwt_public_key reads this attribute without testing that it
    // exists, so it has to be set here.
    self.attr("_jwt_public_key") = nb::none();
    // Each object fills a list of its own: appending to the class-wide empty
    // list would leak one object's hosts into every other object.
    self.attr("k8s_host_list") = nb::list();
    // Must follow the assignment of the new list: the step appends to whatever k8s_host_list
    // resolves to, and without an instance attribute that is the list of the class.
    self.attr("_update_k8s_hosts_list")();
    self.attr("_update_refresh_token")();
}

// Kubernetes puts this variable into the containers it starts. The test is for the variable and
// not for a value, so no "true" is needed as it is with flag().
static bool is_k8s() { return has_env("KUBERNETES_SERVICE_HOST"); }

// Environment names are case-sensitive on POSIX systems, so "container", which some container
// runtimes set, and "CONTAINER" are two separate variables.
static bool is_container() { return has_env("CONTAINER_RUNNING") || has_env("container") || has_env("CONTAINER"); }

// Appends to the instance's list and does not clear it, so a second call would list the hosts
// twice. As an example, " A.Example, ,b.example" gives ["a.example", "b.example"].
static void update_k8s_hosts_list(nb::handle self) {
    nb::object hosts_text = env("NVX_K8S_HOSTS");
    if (hosts_text.is_none()) return;
    nb::object hosts = self.attr("k8s_host_list");
    for (nb::handle piece : hosts_text.attr("split")(",")) {
        nb::object host = piece.attr("lower")().attr("strip")();
        // Blank pieces, such as the one after a trailing comma, are dropped. Kept at the front,
        // one would become the first host and leave default_k8s_host_url with a protocol and no
        // host.
        if (truthy(host)) hosts.attr("append")(host);
    }
}

static void update_refresh_token(nb::handle self) {
    // With the variable unset nothing is assigned, so a new instance shows the class-wide None and
    // a token set earlier survives another call.
    if (has_env("NVX_API_TOKEN")) self.attr("refresh_token") = env("NVX_API_TOKEN");
}

// ---------------------------------------------------------------------------
// Accessors, computed at every read
// ---------------------------------------------------------------------------

static nb::object url_prefix(nb::handle self) {
    if (!truthy(self.attr("is_k8s"))) return nb::str("/");
    nb::object instance_id = self.attr("k8s_worker_node_instance_id");
    // A process in Kubernetes must have an instance id for this property. Without the check,
    // format() would turn None into the text "/wn/None/", which looks like a valid prefix.
    check(!instance_id.is_none());
    return nb::str("/wn/{}/").attr("format")(instance_id);
}

// One matching entry is enough, and the match is by substring, so an entry with a sub-domain
// before the name or a port after it counts. An empty host list gives false.
static bool is_local_k8s(nb::handle self) {
    if (!truthy(self.attr("is_k8s"))) return false;
    nb::str local(NVX_LOCAL_DEV_HOST);
    for (nb::handle host : self.attr("k8s_host_list"))
        if (contains(host, local)) return true;
    return false;
}

// A Kubernetes pod is a container as well, so the container flag alone would not tell the two
// apart.
static bool is_local_container(nb::handle self) {
    return truthy(self.attr("is_container")) && !truthy(self.attr("is_k8s"));
}

// Looks at the disk and not at the environment, at each read. The file's existence is the whole
// answer; its content is not opened.
static bool is_ec2_ami(nb::handle) { return path_exists(nb::str(ec2_marker_file)); }

static nb::object primary_network_protocol(nb::handle) { return env_or("NVX_PRIMARY_PROTOCOL", "https"); }

// Outside Kubernetes the answer is None even when hosts are listed. Inside, the order of
// NVX_K8S_HOSTS matters: with "A.Example,b.example" and no protocol set, the result is "https"
// joined to "a.example".
static nb::object default_k8s_host_url(nb::handle self) {
    if (!truthy(self.attr("is_k8s"))) return nb::none();
    nb::object protocol = self.attr("primary_network_protocol");
    nb::object first_host = self.attr("k8s_host_list")[0];  // IndexError for an empty list
    return protocol + nb::str("://") + first_host;
}

// The namespace is read afresh for each call, and the dot before the domain is written here
// because the constant has none. The scheme is fixed and does not follow primary_network_protocol,
// and is_k8s is not consulted.
static nb::object internal_k8s_url(nb::handle self) {
    return (Text() << "http://nvx-svc-console." << self.attr("k8s_namespace") << "." << cluster_service_domain
                   << ":8000")
        .done();
}

static nb::object user_email(nb::handle) { return env_or("NVX_USER_EMAIL", NVX_SERVICE_EMAIL); }

// Never fails: callers use the name for display and tagging only.
static nb::object username(nb::handle self) {
    return or_else_with(
        [&]() -> nb::object {
            nb::object name = env("NVX_USERNAME");
            // A truth test, so an empty NVX_USERNAME counts as not given and the e-mail address is
            // tried next.
            if (truthy(name)) return name;
            nb::object email = self.attr("user_email");
            // "ann@example" gives "ann", and a text without "@" is taken whole. With neither
            // variable set, user_email answers the service address, so the name is that address's
            // local part.
            if (truthy(email)) return email.attr("split")("@")[0];
            return nb::str(fallback_username);
        },
        [](nb::python_error& e) -> nb::object {
            // The message goes straight to the error stream, as this module loads no logger. Only
            // the exception's text is printed, without a traceback.
            print(Stream::err, {nb::str("Could not get username. ") + nb::str(e.value())});
            return nb::str(fallback_username);
        });
}

static nb::object k8s_worker_node_instance_id(nb::handle) { return env("K8S_WORKER_NODE_INSTANCE_ID"); }

static nb::object k8s_namespace(nb::handle) { return env_or("NVX_NAMESPACE", "nvx-ns"); }

// Decodes and parses again at each read, so each caller gets a fresh object it may change without
// touching another's.
static nb::object distributed_conf_dict(nb::handle) {
    nb::object encoded = env("NVX_DISTRIBUTED_CONF");
    // An empty value is treated like an unset one; passed on, it would fail as JSON.
    if (!truthy(encoded)) return nb::none();
    return json_loads(decode_base64_text(encoded));
}

// Goes through the full decoding, so a malformed NVX_DISTRIBUTED_CONF raises ValueError here too
// and does not read as false.
static bool distributed_worker(nb::handle self) { return !self.attr("distributed_conf_dict").is_none(); }

// Compares with None and not by truth, matching the check in url_prefix: whatever id counts as
// present there counts here.
static bool is_worker(nb::handle self) { return !self.attr("k8s_worker_node_instance_id").is_none(); }

static bool running_on_apphost(nb::handle) { return flag("NVX_APPHOST"); }

// These three answer an empty text when unset, unlike apphost_app_id, which answers None.
static nb::object apphost_app_prefix(nb::handle) { return env_or("NVX_APP_PREFIX", ""); }
static nb::object apphost_app_name(nb::handle) { return env_or("NVX_APP_NAME", ""); }
static nb::object apphost_app_version(nb::handle) { return env_or("NVX_APP_VERSION", ""); }

// A base-10 integer: optional sign, digits, surrounding blanks ignored; int()'s
// digit-group underscores are not part of that form.
static nb::object apphost_app_id(nb::handle) {
    nb::object value = env("NVX_APP_ID");
    if (value.is_none()) return nb::none();
    // Python's int() would accept "1_000" as 1000. It is refused first, with wording like int()'s
    // own, so both kinds of bad value look alike to the caller.
    if (contains(value, "_")) raise(PyExc_ValueError, "invalid literal for int() with base 10: " + utf8_repr(value));
    // Python's int() sets no size limit of a C++ integer type: " +42 " gives 42, while "0x2A" and
    // "4.2" raise ValueError. An empty text also fails here, as only None was filtered out above.
    return import_attr("builtins", "int")(value, 10);
}

static nb::object jwt_public_key(nb::handle self) {
    nb::object cached = self.attr("_jwt_public_key");
    // Once decoded, the key is kept for the life of the instance, and later changes of the
    // variable are not seen.
    if (!cached.is_none()) return cached;
    nb::object encoded = env("NVX_JWT_PUBLIC_KEY");
    if (encoded.is_none()) raise(PyExc_SystemError, "NVX_JWT_PUBLIC_KEY os env key not defined");
    nb::object key = decode_base64_text(encoded);
    // Stored only after decoding has succeeded. A failure leaves None in place, so the next read
    // tries the variable again and does not return a broken key.
    self.attr("_jwt_public_key") = key;
    return key;
}

static nb::object jwt_issuer(nb::handle) { return env_or("NVX_JWT_ISSUER", ""); }

// ---------------------------------------------------------------------------
// Module body
// ---------------------------------------------------------------------------

void define(nb::module_& m) {
    ClassBuilder scope(m, "CoreScope", nb::tuple(), nb::handle(),
                       "Where and as whom this process runs (the user's machine, a local container, a Kubernetes\n"
                       "worker, the AWS image, the app host), read from environment variables (most when asked).\n"
                       "The process-wide instance is `core_scope_glbl`.");
    nb::object typing = import_module("typing");
    nb::dict annotations;
    // The annotations cover just the three attributes that also get class-wide defaults below;
    // is_container and is_stateless exist on instances only.
    annotations["is_k8s"] = nb::handle((PyObject*)&PyBool_Type);
    annotations["k8s_host_list"] = typing.attr("List")[nb::handle((PyObject*)&PyUnicode_Type)];
    annotations["refresh_token"] = typing.attr("Optional")[nb::handle((PyObject*)&PyUnicode_Type)];
    scope.attr("__annotations__", annotations)
        .attr("is_k8s", nb::bool_(false))
        .attr("k8s_host_list", nb::list())
        .attr("refresh_token", nb::none())
        .method("__init__", &init)
        .staticmethod("_is_k8s", &is_k8s)
        .staticmethod("_is_container", &is_container)
        .method("_is_stateless", [](nb::handle) { return flag("NVX_CORE_STATELESS"); })
        .method("_update_k8s_hosts_list", &update_k8s_hosts_list)
        .method("_update_refresh_token", &update_refresh_token)
        .property("url_prefix", &url_prefix)
        .property("is_local_k8s", &is_local_k8s)
        .property("is_local_container", &is_local_container)
        .property("is_ec2_ami", &is_ec2_ami)
        .property("primary_network_protocol", &primary_network_protocol)
        .property("default_k8s_host_url", &default_k8s_host_url)
        .property("internal_k8s_url", &internal_k8s_url)
        .property("user_email", &user_email)
        .property("username", &username)
        .property("k8s_worker_node_instance_id", &k8s_worker_node_instance_id)
        .property("k8s_namespace", &k8s_namespace)
        .property("distributed_conf_dict", &distributed_conf_dict)
        .property("distributed_worker", &distributed_worker)
        .property("is_worker", &is_worker)
        .property("running_on_apphost", &running_on_apphost)
        .property("apphost_app_prefix", &apphost_app_prefix)
        .property("apphost_app_name", &apphost_app_name)
        .property("apphost_app_version", &apphost_app_version)
        .property("apphost_app_id", &apphost_app_id)
        .property("jwt_public_key", &jwt_public_key)
        .property("jwt_issuer", &jwt_issuer);
    // Each name here must be that of a property registered above, so renaming a property means
    // changing both places.
    static const std::pair<const char*, const char*> docs[] = {
        {"url_prefix", "The URL path prefix of the process's service: \"/\" outside Kubernetes, else\n"
                       "\"/wn/<worker instance id>/\"."},
        {"is_local_k8s", "Whether the process runs in a Kubernetes cluster on the local development host."},
        {"is_local_container", "Whether the process runs in a container outside Kubernetes."},
        {"is_ec2_ami", "Whether the process runs on the platform's AWS machine image (its marker file exists)."},
        {"primary_network_protocol",
         "The protocol of the platform's services: NVX_PRIMARY_PROTOCOL, \"https\" by default."},
        {"default_k8s_host_url", "The URL of the first host of NVX_K8S_HOSTS in Kubernetes, else None.\n\n"
                                 "Raises IndexError in Kubernetes when no host is listed."},
        {"internal_k8s_url", "The in-cluster URL of the console service of the process's namespace."},
        {"user_email", "The user's e-mail address: NVX_USER_EMAIL, else the product's service address."},
        {"username", "The user name: NVX_USERNAME, else the e-mail address's local part, else \"norvane_ai\";\n"
                     "never fails."},
        {"k8s_worker_node_instance_id", "The worker's instance id (K8S_WORKER_NODE_INSTANCE_ID), or None."},
        {"k8s_namespace", "The Kubernetes namespace: NVX_NAMESPACE, \"nvx-ns\" by default."},
        {"distributed_conf_dict", "The distributed engine's configuration, read from the base64 JSON of\n"
                                  "NVX_DISTRIBUTED_CONF, or None.\n\n"
                                  "Raises ValueError when the value is not base64 UTF-8 JSON."},
        {"distributed_worker", "Whether the process is a worker of a distributed engine."},
        {"is_worker", "Whether the process runs on a worker (its instance id is set)."},
        {"running_on_apphost", "Whether the process runs on the app host (NVX_APPHOST is \"true\", any case)."},
        {"apphost_app_prefix", "The app host's app prefix (NVX_APP_PREFIX), \"\" when unset."},
        {"apphost_app_name", "The app host's app name (NVX_APP_NAME), \"\" when unset."},
        {"apphost_app_version", "The app host's app version (NVX_APP_VERSION), \"\" when unset."},
        {"apphost_app_id", "The app host's app id, the integer NVX_APP_ID, or None when unset.\n\n"
                           "Raises ValueError when the value is not a base-10 integer."},
        {"jwt_public_key", "The public key access tokens are checked with, the base64 text of NVX_JWT_PUBLIC_KEY\n"
                           "(read once).\n\n"
                           "Raises SystemError when it is unset, ValueError when it does not decode."},
        {"jwt_issuer", "The expected issuer of access tokens (NVX_JWT_ISSUER), \"\" when unset."},
    };
    // Runs after the whole chain of registrations, since it attaches each text to a property by
    // looking it up by name.
    for (const auto& [name, doc] : docs) document_property(scope, name, doc);

    // The one process-wide instance, as the last step of loading.
    m.attr("core_scope_glbl") = scope.cls()();
}

}  // namespace nvx::core_scope

// Loading the module runs define once, and with it the constructor of the shared instance.
// Variables that feed its snapshot, such as NVX_K8S_HOSTS or NVX_API_TOKEN, must therefore be set
// before the import.
NVX_MODULE(core_scope, m) { nvx::core_scope::define(m); }
