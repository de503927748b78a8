// cloud_spec: the cloud definitions (regions, machine types and their
// catalogue, credentials, worker machines, preset connections). The body runs
// once per process: its classes and their state (the region list and its lock,
// the catalogue) live as long as the process.
#include "cloud_definitions.hpp"

namespace nvx::cloud_spec {
nb::handle Module;
}  // namespace nvx::cloud_spec

NVX_MODULE_ONCE(cloud_spec, m) {
    using namespace nvx::cloud_spec;
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("base64") = nvx::import_module("base64");
    m.attr("os") = nvx::import_module("os");
    nvx::from_import(m, "datetime", {"datetime"});
    m.attr("hashlib") = nvx::import_module("hashlib");
    m.attr("threading") = nvx::import_module("threading");
    nvx::from_import(m, "abc", {"ABC", "abstractmethod"});
    nvx::from_import(m, "copy", {"copy"});
    nvx::from_import(m, "enum", {"Enum"});
    nvx::from_import(m, "typing", {"List", "Optional", "Union", "Tuple", "cast", "Any"});
    nvx::from_import(m, "uuid", {"uuid4", "UUID"});
    nvx::from_import(m, "norvanecore.api_base", {"WorkerFileConnConf", "ConnConf", "ConnConfFactory"});
    nvx::from_import(m, "norvanecore.api_k8s", {"K8sConfig"});
    nvx::from_import(m, "norvanecore.conf_model", {"PresetConnectionConfiguration"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"LogHub"});
    nvx::from_import(m, "norvanecore.token_desk", {"K8sTokenManager"});
    nvx::from_import(m, "norvanecore.util", {"SSOError"});
    nvx::from_import(m, "norvanecore.webs_format", {"SysCmd"});
    define_regions(m);
    define_catalogue(m);
    define_credentials(m);
    define_machines(m);
    define_connections(m);
    m.attr("__test__") = nanobind::dict();
}
