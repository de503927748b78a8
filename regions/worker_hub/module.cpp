// worker_hub: the user's handle of one worker machine (Worker) and the
// read-only records of the sizes and images a region offers (WorkerSize,
// WorkerImage). The body imports what the operations read (proc_hub and
// file_transfer_desk among them), then makes the three classes with every member
// in the class's order. Loading starts no thread and touches neither network nor
// disk; tcp_bridge, util and api_def are taken only when an operation needs
// them. The bodies live in handle.cpp, processes.cpp, tasks.cpp, transfers.cpp,
// notebooks.cpp and sizes_images.cpp (worker_hub.hpp, with the terminated-worker
// guard).
//
// Every exchange takes a worker process from api_hub_glbl for the length of the
// call. check_task polls on the module's time.sleep and kills its polling process
// in the background on every way out. Transfers build a FileTransferDef and run a
// FileTransferManager, both read from the module at call time.
#include "worker_hub.hpp"

#include "nvx/documented.hpp"

#include <string>

namespace nvx::worker_hub {

namespace {

// Reads get_logger and Log from this module's own attributes, so the log_hub import in the module
// body has to run before any class is made. It is called once for each class while the class is
// being defined, not once for each instance.
nb::object sdk_logger() { return global("get_logger")(global("Log").attr("SDK")); }

// A WorkerSize holds nothing but the instance type it was given, and each property reads one
// attribute of it, so a change in that record shows at the next read. The string before _def names
// the C++ body, as the plain Python names recur across the three classes: "name" is size_name
// here, image_name for an image and node_name for a worker. Rename a body and its string together.
void define_size(nb::module_& m) {
    ClassStatement c(m, "WorkerSize", {},
                     "A worker size the region offers (its machine type), as Region.worker_size_list gives it.\n"
                     "\n"
                     "WorkerSize(instance_type), around a CloudInstanceTypeDef.");
    // The header text in the help below repeats the string size_csv_header returns, and size_str
    // writes its cells in that same order. A new column has to go into all three, or the listing's
    // values no longer stand under their titles.
    c.attr("logger", sdk_logger())
        .def("__init__", "size_init"_def)
        .def("get_csv_header", "size_csv_header"_def,
             "Return the listing header \"name,cpu_cores,memory_gb,gpu_cores,default,distributed\".")
        .def("__str__", "size_str"_def)
        .def("__repr__", "size_repr"_def)
        .def("name", "size_name"_def, Kind::property, "The name of the machine type.")
        .def("cpu_cores", "size_cpu_cores"_def, Kind::property, "The number of CPU cores.")
        .def("memory_gb", "size_memory_gb"_def, Kind::property, "The memory in gigabytes.")
        .def("gpu_cores", "size_gpu_cores"_def, Kind::property, "The number of GPU cores.")
        .def("default", "size_default"_def, Kind::property, "True for the size the region offers by default.")
        .def("distributed", "size_distributed"_def, Kind::property,
             "The machine type's distributed flag, as the region gives it.");
    c.bind();
}

// Three properties are named differently from the template attribute they read: url takes
// instance_template_id, min_client_v takes min_app_version and recommended_client_v takes
// rec_app_version. Search for both names when the template changes.
void define_image(nb::module_& m) {
    ClassStatement c(m, "WorkerImage", {},
                     "A worker image the region offers, as Region.worker_image_list gives it.\n"
                     "\n"
                     "WorkerImage(instance_template), around an InstanceTemplate.");
    // In the listing, only name and description have their commas turned into blanks, so an image
    // named "base, gpu" still fills one cell of the seven. The properties themselves give the text
    // unchanged.
    c.attr("logger", sdk_logger())
        .def("__init__", "image_init"_def)
        .def("get_csv_header", "image_csv_header"_def,
             "Return the listing header \"url,name,order,version,min_client_v,recommended_client_v,description\".")
        .def("__str__", "image_str"_def)
        .def("__repr__", "image_repr"_def)
        .def("url", "image_url"_def, Kind::property, "The image's URL (the template's id).")
        .def("name", "image_name"_def, Kind::property, "The image's name.")
        .def("description", "image_description"_def, Kind::property, "The image's description.")
        .def("order", "image_order"_def, Kind::property,
             "The image's place in the region's list (higher first), or None.")
        .def("version", "image_version"_def, Kind::property, "The image's version, or None.")
        .def("min_client_v", "image_min_client_v"_def, Kind::property,
             "The oldest client version the image works with, or None.")
        .def("recommended_client_v", "image_recommended_client_v"_def, Kind::property,
             "The client version recommended for the image, or None.");
    c.bind();
}

// The bodies reach each other through Python attributes of the handle, such as terminate, name and
// proc_list, so the names registered here are also what the C++ code calls. Renaming one here
// without changing the bodies fails only when such a body runs.
void define_worker(nb::module_& m) {
    // The ConnectionError comes from a guard that reads the terminating property first. A handle
    // with no machine assigned therefore fails a guarded call with "No Node" before the guard can
    // decide whether the worker is terminated.
    ClassStatement c(
        m, "Worker", {},
        "A worker machine of a region: its figures, its worksheet processes, its tasks and files.\n"
        "\n"
        "Worker(region); usually got from Region.create_worker, Region.get_worker or regions.create_worker.\n"
        "Used as a context manager, the worker is terminated when the block ends. On a terminated worker,\n"
        "load, kill_proc, kill_all_procs, run_task, upload_files, open_notebook and open_vscode raise\n"
        "ConnectionError (\"This worker is terminated. Please create a new worker.\").");
    // Entries without a _def string, such as terminating and run_task, use the Python name for the
    // body as well. Kind::property matters to the callers: the guard tests the value of
    // self.terminating, and as a plain method that would be a bound method, which is true in
    // Python, so every guarded call would raise.
    c.attr("logger", sdk_logger())
        // The handle, its figures, its listing and its termination.
        .def("__init__", "worker_init"_def)
        .def("__enter__", "enter_block"_def)
        .def("__exit__", "exit_block"_def)
        .def("get_csv_header", "Return the listing header \"name,type,total_mem_gb,cpu,gpu,instance_id,status\".")
        .def("__str__", "to_str"_def)
        .def("instance_id", "node_instance_id"_def, Kind::property,
             "The machine's instance id, or None without a machine.")
        .def("name", "node_name"_def, Kind::property, "The worker's name, or None without a machine.")
        .def("type", "node_type"_def, Kind::property,
             "The name of the machine's instance type, or None without a machine.")
        .def("total_mem_gb", "node_total_mem_gb"_def, Kind::property,
             "The machine's memory in gigabytes, or None without a machine.")
        .def("cpu", "node_cpu"_def, Kind::property, "The machine's CPU cores, or None without a machine.")
        .def("gpu", "node_gpu"_def, Kind::property, "The machine's GPU cores, or None without a machine.")
        .def("status", "node_status"_def, Kind::property,
             "The machine's state as text (the title of its NodeState), or None without a machine.")
        .def("terminating", Kind::property,
             "True once the worker was terminated through this handle or its machine is shutting down or\n"
             "terminated. Raises AssertionError (\"No Node\") without a machine.")
        .def("__repr__", "to_repr"_def);
    // A new handle starts with no machine, and until this is called its figures are None and
    // terminate fails its first check. Assigning a machine leaves the terminated flag as it was,
    // so a handle already terminated stays so with a new machine.
    def_documented(this_module(), c, "assign_node",
                   help({"For internal use. Creates Worker instance for remote worker",
                         ":param node: Local or remote node instance"}));
    // Static because no handle exists yet: it makes the Worker itself and assigns it a
    // LocalCloudMachine. Off a worker it raises SystemError before either is created.
    def_documented(this_module(), c, "local_worker_factory",
                   help({"For internal use. Creates Worker instance for local worker", ":return: Worker"}),
                   Kind::static_method);
    // A second call only logs and returns. If the hub reports an error, RuntimeError is raised,
    // the flag is reset and the call can be repeated. For a local container the hub is not called:
    // the machine runs on and the region's cache keeps the handle, yet terminating is True from
    // then on.
    def_documented(this_module(), c, "terminate", help({"Terminates remote Worker", ":return: None"}));

    // The worksheet processes opened through this handle.
    def_documented(
        this_module(), c, "load",
        help({"Loads data into the process", ":param conn_conf: Connection dictionary, json string or path to the file",
              "or a connection configuration instance that inherits from the base class ConnConf",
              ":param engine: Data processing engine. E.g. AUTO, PANDAS, SPARK..",
              ":return: Process with the data in it."}));
    // The list is new but the Process objects in it are the handle's own. A process is added only
    // after its load has returned, so one whose load raised does not appear.
    c.def("proc_list", Kind::property, "A new list of the worksheet processes opened through this handle, in order.");
    // Ends no process. With ids 4, 7 and 9, removing 7 puts a new list of 4 and 9 in place, while
    // a list taken earlier still holds 7. An unknown id raises nothing and drops nothing.
    def_documented(this_module(), c, "remove_proc_from_cache",
                   help({"For internal use. Please use kill_proc(), which will also remove from cache",
                         ":param proc_id: Proc id to remove from cache", ":return: None"}));
    // An id not in the list is logged and None is returned, with no exception, so a caller cannot
    // tell from the result whether a process was killed.
    c.def("kill_proc", "End the process with id ``proc_id`` opened through this handle (a live one leaves the list).")
        .def("kill_all_procs", "End every process opened through this handle.")

        // Tasks.
        .def("_create_webs_gateway", "create_webs_gateway"_def, Kind::static_method)
        .def("run_task", "Start the task file ``task_file_path`` (a path on the worker); return the task's id.")
        .def("check_task",
             "Wait for the task ``task_uuid`` (from run_task) to end; return True when it succeeded, False\n"
             "when it failed.")

        // File transfers.
        .def("upload_files",
             "Upload local files to the worker; return the worker folder of the first file.\n"
             "\n"
             "``source`` is one local path or several joined by \",\"; ``destination`` is the folder on the worker\n"
             "(the worker's upload folder when None). Raises RuntimeError when the transfer fails.")
        .def("download_files",
             "Download files from the worker into the local folder ``destination``.\n"
             "\n"
             "``source`` is one path on the worker or several joined by \",\". Raises RuntimeError when the\n"
             "transfer fails.")
        .def("_get_all_files", "get_all_files"_def, Kind::static_method);

    // Jupyter Lab and VS Code in the browser.
    def_documented(this_module(), c, "open_notebook",
                   help({"Opens Jupyter notebook of this worker", ":param dark_mode: UI theme in Dark / Light mode",
                         ":param get_url_only: Skip opening notebook in browser, and get login url only",
                         ":return: Notebook Login Url"}));
    // Shares its steps with open_notebook but returns a pair, the address and the token, because
    // this address does not carry the token. For the notebook, "{token}" in the address is
    // replaced and the address alone is returned. With get_url_only the service is still started;
    // only the browser is skipped.
    def_documented(this_module(), c, "open_vscode",
                   help({"Opens Visual Studio Code of this worker", ":param dark_mode: UI theme in Dark / Light mode",
                         ":param get_url_only: Skip opening VS Code in browser, and get login url only",
                         ":return: VS Code Login Url, password"}));
    c.bind();
}

}  // namespace

}  // namespace nvx::worker_hub

// The imports come first because making the classes already needs the logger names. Most other
// names are looked up when an operation runs, so one dropped from the lists below would let the
// module load and fail later, at the first call that needs it.
NVX_MODULE_ONCE(worker_hub, m) {
    using namespace nvx::worker_hub;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    m.attr("time") = nvx::import_module("time");
    m.attr("uuid") = nvx::import_module("uuid");
    nvx::from_import(m, "typing", {"List"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "OPResult"});
    // Asked for is_worker at each local_worker_factory call, not while loading, so this module can
    // also be imported off a worker.
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    // NodeState decides what counts as ended: terminating compares the machine's state with
    // SHUTTING_DOWN and TERMINATED, and any other state leaves the handle live unless its own flag
    // is set.
    nvx::from_import(
        m, "norvanecore.cloud_spec",
        {"CloudMachine", "LocalCloudMachine", "NodeState", "K8sRegion", "CloudInstanceTypeDef", "InstanceTemplate"});
    nvx::from_import(m, "norvanecore.api_base", {"ConnConf", "LocalDatasetConnConf", "WorkerFileConnConf"});
    nvx::from_import(m, "norvanecore.webs_gateway", {"WebSocketClient"});
    nvx::from_import(m, "norvanecore.api_hub", {"api_hub_glbl"});
    nvx::from_import(m, "norvanecore.file_transfer_desk", {"FileTransferDef", "FileTransferManager"});
    // Each Process is given the handle as its worker, which is how its kill can come back to
    // remove_proc_from_cache.
    nvx::from_import(m, "norvanecore.proc_hub", {"Process"});
    define_size(m);
    define_image(m);
    define_worker(m);
}
