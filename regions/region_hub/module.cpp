// region_hub: Region, the user's handle of one signed-in Kubernetes region
// (its identity, console gateway, time-cached lists, workers, deployments and
// tokens), then regions, the static facade that signs in, lists, finds and
// remembers regions. The body imports what the operations read, in the order
// the module takes them, then makes both classes with every member in the
// class's order (private names mangled). Loading starts no thread and touches
// neither network nor disk beyond what loading the imported modules does;
// cloud_machine and token_desk are taken only inside the operations that need
// them.
//
// The bodies live one file per concern (record, cached_lists, worker_creation,
// signin, registry, factory_tasks, deploy_model, deploy_app, deploy_workflow,
// tokens, workers, addons_connections) and share region_hub.hpp: the mangled
// fields, the clock now() read through the module's datetime (tests set it),
// is_stale (never loaded, or strictly older than its CoreSpec period, read at
// each check), read_only_copy, without_schemes (the host_dns rule) and
// error_text. Nothing is
// held in memory but the cached lists and the current region: every listing and
// lookup reads the settings afresh and builds new Regions. Deployments run their
// registry sequence through the region's console gateway and a fresh hosting
// gateway, each refused stage a SystemError; the model session token sends the
// refresh token only to the region's own origin; a task run terminates its worker
// on every way out and raises for a task that ended in error.
#include "region_hub.hpp"

#include "nvx/documented.hpp"

#include <string>

namespace nvx::region_hub {

namespace {

// A class-private static method, as `def __name` in the class body makes it:
// stored under the mangled name ("_Region__name"), its own names unmangled.
void private_static(ClassStatement& c, const char* name, DefName def) {
    // The name comes in with its two leading underscores, so "_Region" plus "__conn_list_sort_key"
    // gives "_Region__conn_list_sort_key", the spelling Python itself would store. The prefix is
    // fixed, so this helper fits the Region class only. Names with one leading underscore, such as
    // _create_worker, are not mangled by Python and go through the ordinary def instead, as do
    // double-underscore names that also end in two, such as __init__.
    std::string mangled = std::string("_Region") + name;
    // The staticmethod wrapper keeps Python from passing the instance as a first argument when the
    // function is reached through a Region. staticmethod is a Python builtin, so this lookup
    // relies on the module's __builtins__ having been set before the classes are defined.
    c.attr(mangled.c_str(), global("staticmethod")(c.function(name, def)));
}

// Builds the Region class as one table of members, in class order. A member given only a name is
// served by the operation of that same name, as deploy_app is; where the two names differ, the
// operation is named with _def, as for __init__ and init. The operations reach other members by
// text at run time: deploy_app calls reload_app_list, deploy_model calls reload_model_list and
// run_task calls create_worker. Renaming an entry here therefore still compiles, and fails only
// when such a call is made.
void define_region(nb::module_& m) {
    // Kept in a local variable rather than written as one long chain, because def_documented and
    // private_static take the class statement as an argument. The chain of def calls is broken off
    // for them and resumed on c afterwards, which keeps the members in order.
    ClassStatement c(
        m, "Region", {},
        "A region signed in to: its console URL, the user and the tokens, and what the region offers.\n"
        "\n"
        "Region(url, email=None, username=None, refresh_token=None, access_token=None)\n"
        "Usually got from regions.login, regions.get_region or regions.current_region. Building one sends\n"
        "no request. The region lists its workers, models, apps, deployments, add-ons and connections,\n"
        "creates workers, deploys models, apps and workflows and runs tasks.");
    // This value is computed while the class is being defined, not when a Region is built, so
    // get_logger and Log must already be names of the module. It is stored on the class, which
    // means the Region instances share the one logger. In the table that follows, an entry marked
    // as a property runs its operation on a plain attribute read, so reading a list such as
    // worker_list can contact the console and raise, while the matching reload_ entry is an
    // ordinary method that has to be called.
    c.attr("logger", global("get_logger")(global("Log").attr("SDK")))
        // The record, its identity, its text forms and its console gateway.
        .def("__init__", "init"_def)
        .def("get_csv_header",
             "Return the header line of the one-line text form: \"key,url,username,email,is_default\".")
        .def("__str__", "to_str"_def)
        .def("__repr__", "to_repr"_def)
        .def("__eq__", "region_eq"_def)
        .def("host_dns", Kind::property, "The console URL without its scheme.")
        .def("key", "record_key"_def, Kind::property, "The region's key: the user name, \"@\" and host_dns.")
        .def("is_default", Kind::property, "Whether this region is the default region of the settings file.")
        .def("_create_console_client", "create_console_client"_def)
        .def("get_k8s_region", "Return the K8sRegion that the region's console gateway holds.")

        // The cached worker list.
        .def("worker_list", Kind::property,
             "The workers of the region: a read-only NvxList of Worker.\n"
             "\n"
             "Reloaded from the console when stale; a read may raise what the reload raises.\n"
             "Raises ConnectionError when the console reports an error.")
        .def("reload_worker_list", "Reload the worker list from the region's console now, whatever its age.\n"
                                   "\n"
                                   "Raises ConnectionError when the console reports an error.")

        // Worker creation.
        .def("get_default_worker_size",
             "Return the name of the region's default worker size (the first size when none is marked).\n"
             "\n"
             "Raises SystemError when the region lists no worker size.")
        .def("get_default_worker_image", "Return the URL of the region's default worker image, the first of its list.\n"
                                         "\n"
                                         "Raises SystemError when the region lists no worker image.")
        .def("create_worker",
             "Launch a new worker in this region and return its Worker.\n"
             "\n"
             "``worker_config`` is None (the defaults), a dictionary, JSON text or the path of a JSON file with\n"
             "the keys \"worker_size\", \"cloud_worker_size\", \"worker_image\", \"cloud_worker_image\" and\n"
             "\"additional_params\".\n"
             "With ``wait_until_ready`` the call returns once the worker answers.")
        .def("get_local_worker", "Return the Worker of the worker this code runs on.")
        .def("get_or_create_worker",
             "Return a Worker to run on: the local worker, a running worker of the region or a new one.\n"
             "\n"
             "``worker_config`` is as for create_worker.")
        .def("_launch_new_k8s_node", "launch_new_k8s_node"_def)
        .def("_create_worker", "create_worker_from_config"_def)

        // The cached registry lists.
        .def("model_prefix_list", Kind::property,
             "The model prefixes of the region: a read-only NvxList of ModelPrefix.\n"
             "\n"
             "Reloaded from the console when stale; a read may raise what the reload raises.")
        .def("model_list", Kind::property,
             "The models of the region: a read-only NvxList of ModelMeta.\n"
             "\n"
             "Reloaded from the console when stale; a read may raise what the reload raises.")
        .def("app_list", Kind::property,
             "The apps of the region: a read-only NvxList of AppMeta.\n"
             "\n"
             "Reloaded from the console when stale; a read may raise what the reload raises.")
        .def("app_prefix_list", Kind::property,
             "The app prefixes of the region: a read-only NvxList of AppPrefix.\n"
             "\n"
             "Reloaded from the console when stale; a read may raise what the reload raises.")
        .def("reload_model_prefix_list",
             "Reload the model prefix list from the region's console now, whatever its age.")
        .def("reload_model_list", "Reload the model list from the region's console now, whatever its age.")
        .def("reload_app_list", "Reload the app list from the region's console now, whatever its age.")
        .def("reload_app_prefix_list", "Reload the app prefix list from the region's console now, whatever its age.")
        .def("model_deployment_list", Kind::property,
             "The model deployments of the region: a read-only NvxList of ModelDeployment.\n"
             "\n"
             "Reloaded from the console when stale; a read may raise what the reload raises.")
        .def("app_deployment_setting_list", Kind::property,
             "The app deployment settings of the region: a read-only NvxList of AppDeploymentSetting.\n"
             "\n"
             "Reloaded from the console when stale; a read may raise what the reload raises.")
        .def("reload_model_deployment_list",
             "Reload the model deployment list from the region's console now, whatever its age.")
        .def("reload_app_deployment_setting_list",
             "Reload the app deployment setting list from the region's console now, whatever its age.")

        // Deployments, sign-out, the default flag, task runs, session tokens.
        .def("deploy_model",
             "Deploy the files of ``model_dir`` as a new version of model ``model_name`` under ``prefix``.\n"
             "\n"
             "``prefix`` is the model prefix's text; ``deployment_key`` the model deployment that serves the new\n"
             "version; ``model_dir`` defaults to the current working folder. The model is registered when new.\n"
             "Raises SystemError naming the step that failed.")
        .def("deploy_app", "Deploy the files of ``app_dir`` as a new version of app ``app_name`` under ``prefix``.\n"
                           "\n"
                           "``deployment_setting_key`` is the app deployment setting to run under; ``visible_name``,\n"
                           "``description`` and ``icon`` describe a new app. Returns (UI address, API address).")
        .def("deploy_workflow",
             "Deploy the files of ``files_path`` (the current folder by default) as workflow ``dag_key``.\n"
             "\n"
             "``service_key`` is the region's workflow service that receives them. Raises SystemError when the\n"
             "deployment fails.")
        .def("logout", "Sign out of this region: remove its records (same host and user) from the settings file.")
        .def("set_default", "Make this region the default region of the settings file.")
        .def("run_task", "Run ``file_name`` of the folder ``code_dir_path`` as a task on a new worker of this region.\n"
                         "\n"
                         "``worker_config`` is as for create_worker.")
        .def("get_model_api_session_token",
             "Return the session token for the model served at ``api_url`` (for uploading its files with\n"
             "``for_upload``); when the console refuses it, the refusal is logged and None returned.\n"
             "\n"
             "Raises AssertionError without a refresh token and ValueError when the model's id cannot be found.")
        .def("get_app_api_session_token",
             "Return the session token for the app served at ``api_url`` or with id ``app_id``.\n"
             "\n"
             "With ``for_upload`` the token is for uploading the app's files. Raises AssertionError with neither\n"
             "and ConnectionError when the app's metadata or the token cannot be had.")

        // Add-ons, workers and connections.
        .def("addon_list", Kind::property,
             "The add-ons of the region: a read-only NvxList of AddOn.\n"
             "\n"
             "Reloaded from the console when stale; a read may raise what the reload raises.\n"
             "Raises ConnectionError when the console reports an error.")
        .def("reload_addon_list", "Reload the add-on list from the region's console now, whatever its age.\n"
                                  "\n"
                                  "Raises ConnectionError when the console reports an error.")
        .def("get_addon", "Return the add-on of the region with the given key, or None.")
        .def("open_addon", "Open the add-on with the given key.");
    // This member and the four after it hand their help text over as separate lines and go through
    // def_documented, not through the chain. They stand here, between the add-ons and the
    // connection list, because the place of the call decides the place of the member in the class.
    def_documented(this_module(), c, "get_worker",
                   help({"Finds a worker in this region", ":param worker_name_or_num: E.g. Worker-123 or just 123",
                         ":return: Worker, if found, else None"}));
    def_documented(this_module(), c, "get_connection",
                   help({"Finds the data source connection in the active region, available to the logged-in user.",
                         ":param uuid_or_name: Globally unique id (uuid) or connection name.",
                         "Please note that connection names are not unique and can be renamed later.",
                         "For production deployments, prefer uuid.", ":return: Connection, if found, else None"}));
    // Concerns only the list held in memory, as its help text says; ending the worker itself is
    // the job of terminate_worker. The name carries no underscore, so it is reachable by any user
    // of the class in spite of the note about internal use.
    def_documented(this_module(), c, "remove_worker_from_cache",
                   help({"For internal use. Please use terminate_worker(), which will also remove from cache",
                         ":param worker_name: Worker name to remove from cache", ":return: None"}));
    def_documented(this_module(), c, "terminate_worker",
                   help({"Terminates a worker in this region", ":param worker_name_or_num: E.g. Worker-123 or just 123",
                         ":param all_workers: If True, terminates all workers"}));
    // The single sentence still sits in braces because help is given a list of lines here too.
    def_documented(this_module(), c, "terminate_all_workers", help({"Terminates all of your workers in this region."}));

    // The connection, size and image lists, and the tokens.
    private_static(c, "__conn_list_sort_key", "conn_list_sort_key"_def);
    // The chain starts again on c, since private_static returns nothing to chain on. Ignoring
    // letter case matters for the order: "alpha" comes before "Beta", whereas a plain text
    // comparison would put "Beta" first, because capital letters have lower character codes than
    // small ones.
    c.def("connection_list", Kind::property,
          "The data source connections of the region: a read-only NvxList of Connection.\n"
          "\n"
          "Reloaded from the console when stale; a read may raise what the reload raises.\n"
          "Sorted by name, letter case ignored.")
        .def("reload_connection_list", "Reload the connection list from the region's console now, whatever its age.")
        .def("worker_size_list", Kind::property,
             "The worker sizes of the region: a read-only NvxList of WorkerSize.\n"
             "\n"
             "Reloaded from the console when stale; a read may raise what the reload raises.\n"
             "Raises ConnectionError when they cannot be loaded.")
        .def("reload_worker_size_list", "Reload the worker size list from the region's console now, whatever its age.\n"
                                        "\n"
                                        "Raises ConnectionError when they cannot be loaded.");
    // Stored as "_Region__worker_image_list_sort_key". Python mangles private names only in source
    // it compiles itself, so C++ code that looks this function up by text has to spell out the
    // full mangled name.
    private_static(c, "__worker_image_list_sort_key", "worker_image_list_sort_key"_def);
    // The sort order has an effect beyond display: get_default_worker_image is described as
    // returning the first image of this list, so the image with the highest order is the default.
    // With orders 1, 5 and 3 the list reads 5, 3, 1 and the image of order 5 is chosen. Changing
    // the direction of the sort would change which image new workers get by default.
    c.def("worker_image_list", Kind::property,
          "The worker images of the region: a read-only NvxList of WorkerImage.\n"
          "\n"
          "Reloaded from the console when stale; a read may raise what the reload raises.\n"
          "Sorted by ``order``, highest first.")
        .def("reload_worker_image_list",
             "Reload the worker image list from the region's console now, whatever its age.")
        .def("get_access_token",
             "Return a valid access token of the region (the one held while valid, else a new one).")
        .def("get_refresh_and_access_token",
             "Sign in again with the refresh token; return (refresh token, access token).");
    // Comes after the last member, once the table is complete. Operations such as region_factory
    // look up the name Region in the module when they are called, so the class has to be available
    // there before the first of them runs.
    c.bind();
}

// Builds the facade whose members, apart from __init__, are static methods, so callers write
// regions.login(...) without an instance. Five members share a name with a Region method: logout,
// get_local_worker, create_worker, get_or_create_worker and run_task. Each of these names its own
// operation with the regions_ prefix; left out, the entry would pick the Region operation of the
// same name, which expects a self that a static call does not supply. The create and run shortcuts
// first let region_factory choose a region from the configuration, then call the method of the
// same name on it.
void define_regions(nb::module_& m) {
    // The lower-case class name is part of the contract: the operations find the facade by looking
    // up "regions" in the module, and then call members such as current_region and get_region on
    // it by name.
    ClassStatement c(m, "regions", {},
                     "The signed-in regions: sign-in and sign-out, the default and current region, worker shortcuts.\n"
                     "\n"
                     "All members are static methods; building an instance raises SystemError.");
    // The field that remembers the current region, written out in the mangled form Python gives
    // __last_region inside a class named regions. It lives on the class, so the whole process
    // shares one current region, and it starts as None, meaning none has been chosen yet. A worker
    // configuration that is empty or carries no URL is sent to current_region, so what such a call
    // works on depends on which region was used before it.
    c.annotate("_regions__last_region", "Region | None")
        .attr("_regions__last_region", nb::none())
        .def("__init__", facade_init)

        // Sign-in and sign-out.
        .def("running_on_a_worker", Kind::static_method, "Tell whether this process runs inside a worker.")
        .def("login", Kind::static_method,
             "Sign in to the region at ``url`` as ``email`` and return its Region.\n"
             "\n"
             "Give ``password`` or ``refresh_token`` (an ``access_token`` already held goes along; alone it is\n"
             "not enough). With ``save_config`` (the default) the region is kept in the settings file, one\n"
             "record per host and e-mail, and the last record there becomes the default region (this one, unless\n"
             "it replaced an earlier record); ``save_password`` keeps the password there too.\n"
             "Raises ValueError for a URL without http:// or https://, AssertionError with neither a password\n"
             "nor a refresh token, UnauthorizedError when the console refuses and ConnectionError when the\n"
             "region cannot be reached.")
        .def("logout", "regions_logout"_def, Kind::static_method,
             "Sign out: remove the stored records of ``region_key`` (a key or a host), or of every region\n"
             "with ``all_regions``.")

        // The registry.
        .def("get_region_list", Kind::static_method,
             "Return a read-only NvxList of a new Region for each signed-in region, in settings-file order.")
        .def("get_region", Kind::static_method,
             "Return the Region with key ``region_key`` (the current or default region when None).\n"
             "\n"
             "The region found becomes the current region.")
        .def("get_default_region", Kind::static_method,
             "Return the default region of the settings file (as get_region does with its key; with no\n"
             "default set, the current region when there is one). It becomes the current region.\n"
             "\n"
             "Raises SystemError when neither is there and ConnectionError when no signed-in region matches.")
        .def("current_region", Kind::static_method,
             "Return the region last worked with, or else the default region (see get_default_region).")
        .def("set_default_region", Kind::static_method,
             "Make the region with key ``region_key`` the default; return False when none matches.")

        // The region factory, the worker shortcuts and task runs.
        .def("region_factory", Kind::static_method,
             "Return the region a worker configuration belongs on.\n"
             "\n"
             "The current region when ``worker_config`` names none, a new Region when it carries its own refresh\n"
             "token, otherwise the signed-in region of its key.")
        .def("get_local_worker", "regions_get_local_worker"_def, Kind::static_method,
             "Return the Worker of the worker this code runs on (through the current region).")
        .def("create_worker", "regions_create_worker"_def, Kind::static_method,
             "Launch a new worker on the region of ``worker_config`` (see region_factory); return its Worker.")
        .def("get_or_create_worker", "regions_get_or_create_worker"_def, Kind::static_method,
             "Return the local worker, a running worker or a new one on the region of ``worker_config``.")
        .def("run_task", "regions_run_task"_def, Kind::static_method,
             "Run ``file_name`` of ``code_dir_path`` as a task on a new worker of the region of ``worker_config``.");
    // Ends the second class. Its members call each other through the module's own regions name,
    // not directly, so a member replaced on the class is also what the worker shortcuts use.
    c.bind();
}

}  // namespace

}  // namespace nvx::region_hub

// Fills the module in three steps: the builtins, the imported names, then the two classes. The
// order is needed because the class definitions already read some of those names, and the
// operations look up the others when they are called. An import that raises ends the load before
// either class is defined.
NVX_MODULE_ONCE(region_hub, m) {
    using namespace nvx::region_hub;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    // Bound as an attribute of the module because the operations ask for it by name: the model and
    // workflow deployments call os.getcwd when no folder is given, and run_task joins the uploaded
    // folder and the file name with os.path.join.
    m.attr("os") = nvx::import_module("os");
    m.attr("copy") = nvx::import_module("copy");
    m.attr("json") = nvx::import_module("json");
    m.attr("base64") = nvx::import_module("base64");
    m.attr("time") = nvx::import_module("time");
    // Binds the class datetime.datetime under the name datetime, not the standard module of that
    // name. Code that reads the clock through this attribute must therefore call now on it
    // directly, and setting this one attribute is enough to replace the clock.
    nvx::from_import(m, "datetime", {"datetime"});
    nvx::from_import(m, "norvanecore.addon_assist", {"AddOn"});
    nvx::from_import(m, "norvanecore.api_k8s",
                     {"K8sConfig", "ModelPrefix", "ModelDeployment", "K8sAuthToken", "AppPrefix",
                      "AppDeploymentSetting", "ModelMeta", "AppMeta"});
    // Looked up and instantiated afresh in each deploy_app call, so replacing the name on this
    // module affects the next deployment.
    nvx::from_import(m, "norvanecore.app_host_gateway", {"AppHostGateway"});
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"K8sCloudMachine", "K8sRegion", "InstanceTemplate", "CloudInstanceConfig", "CloudInstanceTypeDef",
                      "AdditionalParams"});
    nvx::from_import(m, "norvanecore.conn_assist", {"Connection"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec"});
    // Needed earlier than most of the names here: define_region calls get_logger with Log.SDK
    // while the class is being made, so this import cannot move below it.
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.k8s_console_gateway", {"K8sConsoleGateway", "K8sConsoleGatewayFactory"});
    // The counterpart of AppHostGateway for deploy_model. The two are not interchangeable: this
    // one's upload call is also given the deployment key, and it answers with a single URL in
    // place of a UI and API pair.
    nvx::from_import(m, "norvanecore.model_host_gateway", {"ModelHostGateway"});
    // region_factory passes any non-empty worker configuration through JsonLoader before it looks
    // for a URL, a user or a refresh token in it.
    nvx::from_import(m, "norvanecore.util", {"JsonLoader", "NvxList"});
    nvx::from_import(m, "norvanecore.worker_hub", {"Worker", "WorkerSize", "WorkerImage"});
    // deploy_workflow asks this factory for a manager built from the region's URL and refresh
    // token, which is why that operation does not need the console gateway.
    nvx::from_import(m, "norvanecore.workflow_deploy_desk", {"WorkflowDeployMgrFactory"});
    nvx::from_import(m, "norvanecore.api_hub", {"api_hub_glbl"});
    // Has to follow the imports and the setting of __builtins__, since it reads get_logger, Log
    // and staticmethod at once.
    define_region(m);
    // Once this returns, both Region and regions can be found by the operations, which use the two
    // names to reach each other.
    define_regions(m);
}
