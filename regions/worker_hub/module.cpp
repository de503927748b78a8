// worker_hub: the user's handle of one worker machine (Worker) and the
// read-only records of the sizes and images a region offers (WorkerSize,
// WorkerImage). The body imports what the operations read, then makes the
// three classes with every member in the class's order. Loading starts no
// thread and touches neither network nor disk; tcp_bridge and util are taken
// only when an operation needs them. The bodies live in handle.cpp,
// processes.cpp, tasks.cpp, transfers.cpp, notebooks.cpp and sizes_images.cpp.
#include "worker_hub.hpp"

#include "nvx/documented.hpp"

#include <string>

namespace nvx::worker_hub {

nb::handle Module;

namespace {

nb::object no() { return nb::bool_(false); }
nb::object yes() { return nb::bool_(true); }


nb::object sdk_logger() { return global("get_logger")(global("Log").attr("SDK")); }

void define_size(nb::module_& m) {
    ClassStatement c(m, "WorkerSize");
    c.attr("logger", sdk_logger())
        .def("__init__", {req("self"), req("instance_type")}, {}, &size_init)
        .def("get_csv_header", {req("self")}, {}, &size_csv_header)
        .def("__str__", {req("self")}, {}, &size_str)
        .def("__repr__", {req("self")}, {}, &size_repr)
        .def("name", {req("self")}, {}, &size_name, Kind::property)
        .def("cpu_cores", {req("self")}, {}, &size_cpu_cores, Kind::property)
        .def("memory_gb", {req("self")}, {}, &size_memory_gb, Kind::property)
        .def("gpu_cores", {req("self")}, {}, &size_gpu_cores, Kind::property)
        .def("default", {req("self")}, {}, &size_default, Kind::property)
        .def("distributed", {req("self")}, {}, &size_distributed, Kind::property);
    c.bind();
}

void define_image(nb::module_& m) {
    ClassStatement c(m, "WorkerImage");
    c.attr("logger", sdk_logger())
        .def("__init__", {req("self"), req("instance_template")}, {}, &image_init)
        .def("get_csv_header", {req("self")}, {}, &image_csv_header)
        .def("__str__", {req("self")}, {}, &image_str)
        .def("__repr__", {req("self")}, {}, &image_repr)
        .def("url", {req("self")}, {}, &image_url, Kind::property)
        .def("name", {req("self")}, {}, &image_name, Kind::property)
        .def("description", {req("self")}, {}, &image_description, Kind::property)
        .def("order", {req("self")}, {}, &image_order, Kind::property)
        .def("version", {req("self")}, {}, &image_version, Kind::property)
        .def("min_client_v", {req("self")}, {}, &image_min_client_v, Kind::property)
        .def("recommended_client_v", {req("self")}, {}, &image_recommended_client_v, Kind::property);
    c.bind();
}

void define_worker(nb::module_& m) {
    ClassStatement c(m, "Worker");
    c.attr("logger", sdk_logger())
        // The handle, its figures, its listing and its termination.
        .def("__init__", {req("self"), req("region")}, {{"region", "Region"}}, &worker_init)
        .def("__enter__", {req("self")}, {}, &enter_block)
        .def("__exit__", {req("self"), rest("args")}, {}, &exit_block)
        .def("get_csv_header", {req("self")}, {}, &get_csv_header)
        .def("__str__", {req("self")}, {}, &to_str)
        .def("instance_id", {req("self")}, {}, &instance_id, Kind::property)
        .def("name", {req("self")}, {}, &name, Kind::property)
        .def("type", {req("self")}, {}, &type, Kind::property)
        .def("total_mem_gb", {req("self")}, {}, &total_mem_gb, Kind::property)
        .def("cpu", {req("self")}, {}, &cpu, Kind::property)
        .def("gpu", {req("self")}, {}, &gpu, Kind::property)
        .def("status", {req("self")}, {}, &status, Kind::property)
        .def("terminating", {req("self")}, {}, &terminating, Kind::property)
        .def("__repr__", {req("self")}, {}, &to_repr);
    def_documented(Module, c, "assign_node", {req("self"), req("node")}, {{"node", "CloudMachine"}}, &assign_node,
                   help({"For internal use. Creates Worker instance for remote worker",
                         ":param node: Local or remote node instance"}));
    def_documented(Module, c, "local_worker_factory", {req("k8s_region"), req("region")},
                   {{"k8s_region", "K8sRegion"}, {"region", "Region"}}, &local_worker_factory,
                   help({"For internal use. Creates Worker instance for local worker", ":return: Worker"}),
                   Kind::static_method);
    def_documented(Module, c, "terminate", {req("self")}, {}, &terminate,
                   help({"Terminates remote Worker", ":return: None"}));

    // The worksheet processes opened through this handle.
    def_documented(Module, c, "load", {req("self"), req("conn_conf"), opt_text("engine", "AUTO")},
                   {{"conn_conf", "dict | str | ConnConf"}, {"return", "Process"}}, &load,
                   help({"Loads data into the process",
                         ":param conn_conf: Connection dictionary, json string or path to the file",
                         "or a connection configuration instance that inherits from the base class ConnConf",
                         ":param engine: Data processing engine. E.g. AUTO, PANDAS, SPARK..",
                         ":return: Process with the data in it."}));
    c.def("proc_list", {req("self")}, {{"return", "list[Process]"}}, &proc_list, Kind::property);
    def_documented(Module, c, "remove_proc_from_cache", {req("self"), req("proc_id")}, {{"proc_id", "int"}},
                   &remove_proc_from_cache,
                   help({"For internal use. Please use kill_proc(), which will also remove from cache",
                         ":param proc_id: Proc id to remove from cache", ":return: None"}));
    c.def("kill_proc", {req("self"), req("proc_id")}, {{"proc_id", "int"}}, &kill_proc)
        .def("kill_all_procs", {req("self")}, {}, &kill_all_procs)

        // Tasks.
        .def("_create_webs_gateway", {req("node")}, {}, &create_webs_gateway, Kind::static_method)
        .def("run_task", {req("self"), req("task_file_path")}, {}, &run_task)
        .def("check_task", {req("self"), req("task_uuid")}, {}, &check_task)

        // File transfers.
        .def("upload_files", {req("self"), req("source"), opt_none("destination")},
             {{"source", "str"}, {"destination", "str | None"}, {"return", "str"}}, &upload_files)
        .def("download_files", {req("self"), req("source"), req("destination")},
             {{"source", "str"}, {"destination", "str"}}, &download_files)
        .def("_get_all_files", {req("files_dir")}, {{"files_dir", "str"}, {"return", "List[str]"}}, &get_all_files,
             Kind::static_method);

    // Jupyter Lab and VS Code in the browser.
    def_documented(Module, c, "open_notebook", {req("self"), opt("dark_mode", yes()), opt("get_url_only", no())}, {},
                   &open_notebook,
                   help({"Opens Jupyter notebook of this worker", ":param dark_mode: UI theme in Dark / Light mode",
                         ":param get_url_only: Skip opening notebook in browser, and get login url only",
                         ":return: Notebook Login Url"}));
    def_documented(Module, c, "open_vscode", {req("self"), opt("dark_mode", yes()), opt("get_url_only", no())}, {},
                   &open_vscode,
                   help({"Opens Visual Studio Code of this worker",
                         ":param dark_mode: UI theme in Dark / Light mode",
                         ":param get_url_only: Skip opening VS Code in browser, and get login url only",
                         ":return: VS Code Login Url, password"}));
    c.bind();
}

}  // namespace

}  // namespace nvx::worker_hub

NVX_MODULE_ONCE(worker_hub, m) {
    using namespace nvx::worker_hub;
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    m.attr("time") = nvx::import_module("time");
    m.attr("uuid") = nvx::import_module("uuid");
    nvx::from_import(m, "typing", {"List"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "OPResult"});
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"CloudMachine", "LocalCloudMachine", "NodeState", "K8sRegion", "CloudInstanceTypeDef",
                      "InstanceTemplate"});
    nvx::from_import(m, "norvanecore.api_base", {"ConnConf", "LocalDatasetConnConf", "WorkerFileConnConf"});
    nvx::from_import(m, "norvanecore.webs_gateway", {"WebSocketClient"});
    nvx::from_import(m, "norvanecore.api_hub", {"api_hub_glbl"});
    nvx::from_import(m, "norvanecore.file_transfer_desk", {"FileTransferDef", "FileTransferManager"});
    nvx::from_import(m, "norvanecore.proc_hub", {"Process"});
    define_size(m);
    define_image(m);
    define_worker(m);
}
