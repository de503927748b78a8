// cloud_spec: the cloud definitions (regions, machine types and their
// catalogue, credentials, worker machines, preset connections). The body runs
// once per process (NVX_MODULE_ONCE): its classes and their state (the region
// list and its lock, the catalogue) live as long as the process. It runs its
// imports in order, then one define_* per source (regions.cpp, catalogue.cpp,
// credentials.cpp, machines.cpp, connections.cpp), each a run of class
// statements, then binds __test__. Operations read the module's names when they
// run; the region list's lock is the class's threading.Lock, taken through
// nvx::LockGuard.
//
// The catalogue rows are literal tables whose figures keep the kind they are
// written with; CloudInstances is bound only after the static_init decorator has
// built its records through the class it is given.
//
// The available region list holds only the settings' Kubernetes regions
// (CloudRegions.find sees nothing else); callers that name another cloud (a
// local machine, a saved local or AWS connection, an AWS account) resolve through
// nvx::cloud::find_region (cloud/common/region_lookup.cpp, compiled into this
// module and cloud_settings).
#include "cloud_definitions.hpp"

NVX_MODULE_ONCE(cloud_spec, m) {
    using namespace nvx::cloud_spec;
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
