// workflow_deploy_desk: pushes the files of one local folder into the git
// repository of one of the region's workflow services, through the region's
// console (the console gateway looks the service up and sends the push).
#include "nvx/nvx.hpp"

namespace nvx::workflow_deploy {

namespace {

// The regular files directly in the folder (a link to one counts), in the
// order the directory lists them, hidden and double-underscore names left
// out; each as the folder path joined with its name.
nb::list files_to_push(nb::handle folder) {
    nb::object names = import_attr("os", "listdir")(folder);
    nb::object isfile = import_attr("os.path", "isfile");
    nb::list paths;
    for (nb::handle name : names) {
        check_signals();
        nb::object path = path_join({folder, name});
        if (!truthy(isfile(path))) continue;
        if (truthy(name.attr("startswith")("."))) continue;
        if (truthy(name.attr("startswith")("__"))) continue;
        paths.append(path);
    }
    return paths;
}

NVX_DEF(init, "", (self), (k8s_client, "K8sConsoleGateway")) {
    self.attr("k8s_client") = k8s_client;
    return nb::none();
}

NVX_DEF(deploy_workflow, "OPResult", (self), (workflow_service_key, "str"), (destination_dir_path, "str"),
        (files_dir_path, "str")) {
    nb::handle service_key = workflow_service_key, destination = destination_dir_path, folder = files_dir_path;
    nb::object client = self.attr("k8s_client");
    auto [service, result] = unpack<2>(client.attr("get_workflow_service_by_key")(service_key));
    if (!truthy(result.attr("success")) || service.is_none()) return result;
    // The folder is read before the git key is checked: a missing folder is
    // reported for a service without a key too.
    nb::list paths = files_to_push(folder);
    nb::object git_key = service.attr("git_key");
    // Holds under -O too: without a key nothing may be sent.
    require(truthy(git_key), (Text() << "Workflow: '" << service.attr("name")
                                     << "' does not have a git key to push.\nPlease contact your system administrator.")
                                 .done());
    Logger::of(self).info((Text() << "Deploying files: " << paths).done());
    return client.attr("push_files_to_git")("git_key"_a = git_key, "push_folder_name"_a = destination,
                                            "file_paths"_a = paths);
}

NVX_DEF(create, "WorkflowDeployMgr", (host_url, "str"), (refresh_token, "str")) {
    nb::object config = global("K8sConfig")("host_url"_a = host_url, "email"_a = "", "refresh_token"_a = refresh_token);
    nb::object region = global("K8sRegion")("k8s_config"_a = config);
    return global("WorkflowDeployMgr")(global("K8sConsoleGateway")("region"_a = region));
}

NVX_DEF(create_with_region, "WorkflowDeployMgr", (region, "K8sRegion")) {
    return global("WorkflowDeployMgr")(global("K8sConsoleGateway")("region"_a = region));
}

NVX_DEF(create_with_console_client, "WorkflowDeployMgr", (k8s_client, "K8sConsoleGateway")) {
    return global("WorkflowDeployMgr")(k8s_client);
}

void define_manager(nb::module_& m) {
    ClassStatement c(m, "WorkflowDeployMgr", {},
                     "Deploys workflow files to a region's workflow service: WorkflowDeployMgr(k8s_client).");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .def("__init__", "init"_def)
        .def("deploy_workflow",
             "Push the files directly in ``files_dir_path`` (not those whose names begin with \".\" or \"__\") to\n"
             "the folder ``destination_dir_path`` of the git repository of the workflow service\n"
             "``workflow_service_key``; return an OPResult. Raises AssertionError when the service has no git key.");
    c.bind();
}

void define_factory(nb::module_& m) {
    ClassStatement c(m, "WorkflowDeployMgrFactory", {}, "Makes WorkflowDeployMgr objects.");
    c.def("create", Kind::static_method,
          "Return a WorkflowDeployMgr for the console at ``host_url``, signed in with ``refresh_token``.")
        .def("create_with_region", Kind::static_method,
             "Return a WorkflowDeployMgr for the Kubernetes region ``region``.")
        .def("create_with_console_client", Kind::static_method,
             "Return a WorkflowDeployMgr using the console gateway ``k8s_client``.");
    c.bind();
}

}  // namespace

}  // namespace nvx::workflow_deploy

NVX_MODULE(workflow_deploy_desk, m) {
    using namespace nvx::workflow_deploy;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult"});
    nvx::from_import(m, "norvanecore.api_k8s", {"K8sConfig"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"K8sRegion"});
    nvx::from_import(m, "norvanecore.k8s_console_gateway", {"K8sConsoleGateway"});
    define_manager(m);
    define_factory(m);
}
