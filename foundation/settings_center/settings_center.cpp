// settings_center: the configuration hook. ConfigCenter holds the shared
// settings and the core logger, names the environment it serves and runs its
// configure either directly or on a thread of its own; specialisations outside
// the package supply the real work.
#include "nvx/nvx.hpp"

namespace nvx::settings_center {

// The module's own names are read at call time, as a Python module's globals are.

static void init(nb::handle self) {
    self.attr("_core_settings") = global("core_settings_glbl");
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
}

static nb::object environment(nb::handle) { return global("NVXEnvironment").attr("APP"); }

static void refresh_async(nb::handle self, nb::object wait_before_running_in_secs) {
    self.attr("configure_async")(wait_before_running_in_secs);
}

// The override of configure as it resolves now is what the thread runs. The
// thread is a foreground one even when started from a daemon thread (which
// would otherwise pass its daemon flag on), and is neither kept nor joined.
static void configure_async(nb::handle self, nb::object wait_before_running_in_secs) {
    nb::object target = self.attr("configure");
    nb::object thread = import_attr("threading", "Thread")(
        "target"_a = target, "args"_a = nb::make_tuple(wait_before_running_in_secs), "daemon"_a = false);
    thread.attr("start")();
}

static void configure(nb::handle, nb::object) {}

void define(nb::module_& m) {
    from_import(m, "norvanecore.config_spec", {"NVXEnvironment"});
    from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});

    ClassBuilder center(m, "ConfigCenter", nb::tuple(), nb::handle(),
                        "The configuration hook: holds the shared settings and the core logger; subclasses supply\n"
                        "`configure`, which this class leaves doing nothing.");
    center.method("__init__", &init)
        .method("_environment", &environment)
        .method("refresh_async", &refresh_async, "wait_before_running_in_secs"_a.none() = nb::none(),
                "Configure again on a thread of its own (as configure_async).")
        .method("configure_async", &configure_async, "wait_before_running_in_secs"_a.none() = nb::none(),
                "Run `configure(wait_before_running_in_secs)` on a new, non-daemon thread, neither kept nor joined.")
        .method("configure", &configure, "wait_before_running_in_secs"_a.none() = nb::none(),
                "Apply the configuration; does nothing here, subclasses do the work.");
}

}  // namespace nvx::settings_center

NVX_MODULE(settings_center, m) { nvx::settings_center::define(m); }
