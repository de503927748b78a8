// core_settings module body: the names it takes, the two classes and, last,
// the process-wide instance.
#include "foundation/core_settings/core_settings.hpp"
#include "nvx/documented.hpp"

namespace nvx::core_settings {

// Builds the Python module at import. The module body first binds the names it takes from sibling
// modules, then defines ConfBase, derives CoreSettings from it and lastly creates the shared
// instance. The class is put together in steps: a few members here, then the groups added by the
// define_ functions, then the help texts for properties that by then exist. Methods look up module
// names through global() when they run, so those names must be bound before the instance is
// constructed.
const Logger log("norvane.core");

// The base constructor is found by name in the module at call time and is given self explicitly,
// since it is fetched from the class and not from an instance.
static nb::object core_settings_init(nb::handle self) {
    global("ConfBase").attr("__init__")(self);
    // None means "not worked out yet": the proxy_enabled property fills it on first read, and the
    // proxy host setter replaces it after a change.
    self.attr("_proxy_enabled") = nb::none();
    return nb::none();
}

// The settings' help texts, one per property (the value's key in the file is the name's
// "<section>__<key>"); a missing or unreadable value reads as the package's default.
static void document_settings(ClassBuilder& c) {
    // The first text of each pair has to match the name under which the property was defined, so
    // renaming a property means changing its entry here as well.
    static const std::pair<const char*, const char*> docs[] = {
        {"log_path", "The path of the log file, ~/.norvane/logs/norvane.log."},
        {"cloud__upload_chunk_mb", "The size in MB of each part of an upload (1 to 1000)."},
        {"cloud__download_chunk_mb", "The size in MB of each part of a download (1 to 1000)."},
        {"cloud__default_cpu_node_disk_size", "The disk size in GB of a new CPU worker (20 to 100000)."},
        {"cloud__default_gpu_node_disk_size", "The disk size in GB of a new GPU worker (60 to 100000)."},
        {"cloud__default_config_index", "The position of the default cloud account in `cloud_config_list`, or\n"
                                        "None when it cannot be read; settable."},
        {"cloud_config_list", "The cloud accounts, one dict each; setting it replaces the whole list.\n\n"
                              "Setting raises TypeError for a record that is not a dict or holds None, ValueError\n"
                              "for one the file cannot hold."},
        {"k8s__default_region_key", "The key of the default Kubernetes region, \"\" when none; settable."},
        {"preset_conn_confs", "The saved connections, a PresetConnectionConfigurations; settable.\n\n"
                              "Reading raises OSError when the stored data cannot be read."},
        {"cloud_default_config", "The default cloud account's dict, or None when there is none."},
        {"cloud__latest_node_number", "The number of the latest worker created, 0 when unreadable; settable."},
        {"org_config__refresh_interval_in_minutes", "How often, in minutes, the organisation's configuration\n"
                                                    "is read again (1440 by default); settable."},
        {"org_config__hash_value", "The hash of the organisation's configuration last read, or None; settable\n"
                                   "to a text.\n\n"
                                   "Setting raises TypeError for a value that is not a text."},
        {"org_config__last_check_date", "When the organisation's configuration was last checked (a timestamp),\n"
                                        "or None; settable."},
        {"cloud__always_wait_until_cloud_vendor_ready", "Whether to always wait until the cloud vendor reports\n"
                                                        "a new machine ready."},
        {"cloud__never_wait_until_cloud_vendor_ready", "Whether never to wait until the cloud vendor reports a\n"
                                                       "new machine ready."},
        {"proxy_enabled", "Whether a proxy host is set (a text of three characters or more)."},
        {"network__proxy_host", "The proxy host, or None; settable."},
        {"network__proxy_port", "The proxy port, or None; settable."},
        {"network__proxy_user", "The proxy user name, or None; settable."},
        {"network__proxy_pwd", "The proxy password, or None; settable."},
        {"network__proxy_custom_ssh", "The ssh proxy option to use as given, or None; settable."},
        {"network__bypass_ssl_verification", "Whether TLS certificates go unchecked; settable."},
        {"network__trust_local_certificates", "Whether the machine's own certificate store is trusted; \"auto\"\n"
                                              "resolves (and is saved) as True outside Kubernetes, False inside."},
        {"network__aws_custom_vpc", "The AWS VPC new machines go in, or None; settable."},
        {"network__aws_custom_subnet", "The AWS subnet new machines go in, or None; settable."},
        {"development_settings__use_development_ami", "Whether workers are launched from the development\n"
                                                      "machine image; settable."},
        {"development_settings__profiler_node_second", "The profiler's node setting in seconds (0 by default)."},
        {"current_username", "The operating system's user (\"norvane_ai\" when it cannot be read)."},
        {"container__engine", "The container engine, \"docker\" by default; settable."},
        {"cnt_eng", "The same as `container__engine`; settable."},
        {"cloud__local_container_enabled", "Whether the local container may be used; settable."},
        {"cloud__preview_saas", "Whether the preview of the hosted service is on."},
        {"cloud__google_maps_api_key", "The Google Maps API key, \"\" when none; settable (None stores \"\")."},
    };
    for (const auto& [name, doc] : docs) document_property(c, name, doc);
}

nb::object define_core_settings(nb::module_& m, nb::handle base) {
    // The class is created here with its base and metaclass; everything below adds members to a
    // class that already exists.
    ClassBuilder c(m, "CoreSettings", nb::make_tuple(base), import_attr("abc", "ABCMeta"),
                   "Typed access to the user's settings file \"core.conf\".");
    // The chained calls each add one member, and those without a help text here, such as log_path,
    // get it from document_settings.
    c.method("__init__", &core_settings_init)
        .method(
            "get_default_config_dir",
            [](nb::handle) {
                // abspath comes before dirname so that a relative __file__ still gives a full
                // folder path; a __file__ of "/opt/pkg/mod.so" gives "/opt/pkg".
                nb::object os_path = import_module("os.path");
                return os_path.attr("dirname")(os_path.attr("abspath")(global("__file__")));
            },
            "Return the folder of the package's default settings file.")
        .method(
            "get_conf_file_name", [](nb::handle) { return global("CORE_SETTINGS"); },
            "Return the settings file's name, \"core.conf\".")
        .property("log_path", [](nb::handle) {
            // The path is put together again on each read, so a CoreSpec replaced in the module
            // takes effect at once. Nothing here creates the folder.
            return path_join(
                {home_dir(), global("CoreSpec").attr("CONFIG_DIR"), nb::str("logs"), nb::str("norvane.log")});
        });
    define_simple_settings_a(c);
    define_records(c);
    define_simple_settings_b(c);
    define_network(c);
    define_simple_settings_c(c);
    // Runs after the groups above because it attaches texts to properties they define.
    document_settings(c);
    // ABCMeta works out the set of abstract methods when a class is created, and the methods were
    // added after that. Without this update, a method that is abstract in the base would still
    // count as missing and creating an instance would raise TypeError.
    import_attr("abc", "update_abstractmethods")(c.cls());
    // borrow takes a reference of its own, so the returned class does not depend on the builder,
    // which ends with this function.
    return nb::borrow(c.cls());
}

}  // namespace nvx::core_settings

NVX_MODULE(core_settings, m) {
    using namespace nvx;
    // These imports bind the names on the module itself, which is where global() finds them and
    // where a caller can replace them.
    from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    from_import(m, "norvanecore.api_k8s", {"K8sConfig"});
    from_import(m, "norvanecore.core_spec", {"CoreSpec"});
    from_import(m, "norvanecore.util", {"OSHelper"});
    // get_conf_file_name returns this name through global(), so it has to be set before an
    // instance asks for its file name.
    m.attr("CORE_SETTINGS") = "core.conf";
    // Must come first, since the next line reads ConfBase back from the module.
    core_settings::define_conf_base(m);
    nb::object settings = core_settings::define_core_settings(m, m.attr("ConfBase"));
    // Constructed during import, after every name and class above is in place. Code that uses this
    // attribute shares one object, including its remembered _proxy_enabled value.
    m.attr("core_settings_glbl") = settings();
}
