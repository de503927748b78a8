// AirflowHelper's task runner: the task file beside the DAG, its worker
// configuration, and the run on a fresh worker of the configured region; the
// runner's log level; the DAG parameters a run can be given.
#include "workflow_assist.hpp"

namespace nvx::workflow_assist {

namespace {

nb::object item(nb::handle mapping, const char* key) {
    return checked(PyObject_GetItem(mapping.ptr(), nb::str(key).ptr()));
}

nb::object os_path() { return global("os").attr("path"); }

}  // namespace

// Nothing is caught once Airflow is found: every
// failure, a task that ended in error on the worker included, reaches the
// DAG's task code, so Airflow marks the task failed.
NVX_DEF(run_airflow_task, "None", (kwargs, "", nvx::star_star)) {
    nb::dict context = nb::borrow<nb::dict>(kwargs);
    print_line(Stream::out, "Starting to run Norvane AI Airflow task");
    try {
        import_module("airflow");
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        raise_from(PyExc_ModuleNotFoundError,
                   "Airflow is not installed. Please use this method on an Airflow system, e.g. Norvane AI Airflow.",
                   e.value());
    }

    nb::object params = nb::none();
    if (contains(context, "params")) {
        params = item(context, "params");
        if (contains(params, "log_level")) {
            nb::object level = item(params, "log_level");
            if (truthy(level)) helper().attr("set_log_level")(level);
        }
    }

    check_that([&] { return contains(context, "dag"); });
    nb::object dag_folder = item(context, "dag").attr("folder");
    check_that([&] { return contains(context, "task_instance"); });
    nb::object task_id = item(context, "task_instance").attr("task_id");

    Logger::of(helper()).info((Text() << "Will run task id: " << task_id << " in dag folder: " << dag_folder).done());
    nb::str file_to_run_on_worker = (Text() << task_id << ".py").done();
    nb::object full_task_file_path = os_path().attr("join")(dag_folder, file_to_run_on_worker);
    if (!truthy(os_path().attr("exists")(full_task_file_path)))
        raise_text(PyExc_FileNotFoundError,
                   (Text() << "Task file to run '" << full_task_file_path
                           << "' not found. Please make sure your task_id is correct in Airflow DAG and that all "
                              "python files are uploaded to Airflow (git repo)")
                       .done());

    nb::object worker_config_dict = helper().attr("_generate_worker_config")(
        "dag_folder"_a = dag_folder, "task_id"_a = task_id, "params"_a = params);
    nb::object region = global("regions").attr("region_factory")(worker_config_dict);
    region.attr("run_task")("code_dir_path"_a = dag_folder, "file_name"_a = file_to_run_on_worker,
                            "worker_config"_a = worker_config_dict);

    Logger::of(helper()).info(
        (Text() << "Completed running task id: " << task_id << " in dag folder: " << dag_folder).done());
    return nb::none();
}

// set_log_level: the runner's own logger only; other loggers,
// the root and every handler keep their levels.
NVX_DEF(set_log_level, "None", (log_level, "str")) {
    nb::object logging = import_module("logging");
    for (const char* name : {"DEBUG", "INFO", "WARNING"}) {
        if (!equals(log_level, nb::str(name))) continue;
        helper().attr("logger").attr("setLevel")(logging.attr(name));
        // Written after the change: with WARNING the new level filters it out.
        Logger::of(helper()).info((Text() << "Changed log level to: " << log_level).done());
        return nb::none();
    }
    Logger::of(helper()).info(
        (Text() << "Unsupported log level " << log_level << ". Please use DEBUG, INFO or WARNING").done());
    return nb::none();
}

NVX_DEF(get_airflow_params, "dict") {
    nb::object param = from_airflow_models("Param");
    nb::list types;
    types.append("null");
    types.append("string");
    auto definition = [&](const char* description) {
        // A list of its own for each definition, as a literal in each call makes it.
        return param("default"_a = nb::none(), "type"_a = nb::list(types), "description"_a = description);
    };
    nb::dict params;
    params["service_url"] =
        definition("Optional. Updated Norvane AI service URL. You can run the Worker on another cluster (Data mesh "
                   "architecture) E.g. https://norvane.example.com");
    params["worker_size"] = definition("Optional. Updated data pipeline Worker size. E.g. Medium, Large..");
    params["worker_image"] =
        definition("Optional. Updated container image and version to use for the data pipeline Worker. E.g. "
                   "registry.example.com/norvane/nvx-worker:24.8.0");
    params["email"] = definition("Optional. Updated email address of the user to run the data pipeline Worker with.");
    params["refresh_token"] =
        definition("Optional. Security token (JWT) for the Norvane AI service if you provided an updated email.");
    params["log_level"] = definition("Optional. Custom log Level such as DEBUG, INFO ..");
    return params;
}

}  // namespace nvx::workflow_assist
