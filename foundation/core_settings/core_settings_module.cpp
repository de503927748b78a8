// core_settings module body: the names it takes, the two classes and, last,
// the process-wide instance.
#include "foundation/core_settings/core_settings.hpp"

namespace nvx::core_settings {

const Logger log("norvane.core");

static nb::object core_settings_init(nb::handle self) {
    global("ConfBase").attr("__init__")(self);
    self.attr("_proxy_enabled") = nb::none();
    return nb::none();
}

nb::object define_core_settings(nb::module_& m, nb::handle base) {
    ClassBuilder c(m, "CoreSettings", nb::make_tuple(base), import_attr("abc", "ABCMeta"),
                   "Typed access to the user's settings file \"core.conf\".");
    c.method("__init__", &core_settings_init)
        .method("get_default_config_dir",
                [](nb::handle) {
                    nb::object os_path = import_module("os.path");
                    return os_path.attr("dirname")(os_path.attr("abspath")(global("__file__")));
                })
        .method("get_conf_file_name", [](nb::handle) { return global("CORE_SETTINGS"); })
        .property("log_path", [](nb::handle) {
            return path_join({home_dir(), global("CoreSpec").attr("CONFIG_DIR"), nb::str("logs"),
                              nb::str("norvane.log")});
        });
    define_simple_settings_a(c);
    define_records(c);
    define_simple_settings_b(c);
    define_network(c);
    define_simple_settings_c(c);
    import_attr("abc", "update_abstractmethods")(c.cls());
    return nb::borrow(c.cls());
}

}  // namespace nvx::core_settings

NVX_MODULE(core_settings, m) {
    using namespace nvx;
    from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    from_import(m, "norvanecore.api_k8s", {"K8sConfig"});
    from_import(m, "norvanecore.core_spec", {"CoreSpec"});
    from_import(m, "norvanecore.util", {"OSHelper"});
    m.attr("CORE_SETTINGS") = "core.conf";
    core_settings::define_conf_base(m);
    nb::object settings = core_settings::define_core_settings(m, m.attr("ConfBase"));
    m.attr("core_settings_glbl") = settings();
}
