// The region factory (a worker configuration to the region to work with), the
// worker shortcuts of regions, and task runs on a fresh worker.
#include "region_hub.hpp"

namespace nvx::region_hub {

namespace {

nb::object facade() { return global("regions"); }
nb::object current_region_now() { return facade().attr("current_region")(); }

// config[key] as text, or nothing when the key is absent (a JSON null is "None").
std::optional<nb::str> text_value(nb::handle config, const char* key) {
    if (!contains(config, key)) return std::nullopt;
    nb::object value = config[nb::str(key)];
    return str(value);
}

}  // namespace

NVX_DEF(region_factory, "Region", (worker_config, "str | dict | None", nvx::none_value)) {
    if (!truthy(worker_config)) return current_region_now();
    nb::object config = global("JsonLoader").attr("load_json")(worker_config);

    std::optional<nb::str> url = text_value(config, "url");
    if (!url) url = text_value(config, "service_url");
    if (!url) {
        Logger::of(global("Region"))
            .debug("No url located in worker configuration. Will use current or default region.");
        return current_region_now();
    }

    std::optional<nb::str> username = text_value(config, "username");
    std::optional<nb::str> email = text_value(config, "email");
    if (email) {
        check_that([&] { return truthy(*email); }, "No email located");
        if (!username || !truthy(*username)) {
            if (!contains(*email, "@")) raise_text(PyExc_ValueError, (Text() << "Invalid email " << *email).done());
            nb::object pieces = email->attr("split")("@", 1);
            username = str(pieces[0]);
        }
    }

    if (std::optional<nb::str> refresh_token = text_value(config, "refresh_token")) {
        if (!email || !truthy(*email))
            raise(PyExc_ValueError, "If a refresh token is provided, email must also be provided.");
        check_that([&] { return username && truthy(*username); }, "No username located");
        // A region of its own: not looked up, saved or remembered.
        nb::object none = nb::none();
        return global("Region")("url"_a = *url, "email"_a = *email,
                                "username"_a = username ? nb::object(*username) : none,
                                "refresh_token"_a = *refresh_token);
    }

    nb::str host = without_schemes(*url);
    nb::str region_key = (username && truthy(*username)) ? (Text() << *username << "@" << host).done() : host;
    return facade().attr("get_region")(region_key);
}

NVX_DEF(regions_get_local_worker, "Worker", (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    return current_region_now().attr("get_local_worker")();
}

// create_worker: the configuration both
// chooses the region and describes the worker, passed on as given.
NVX_DEF(regions_create_worker, "Worker", (worker_config, "str | dict | None", nvx::none_value), (args, "", nvx::star),
        (kwargs, "", nvx::star_star)) {
    return facade().attr("region_factory")(worker_config).attr("create_worker")(worker_config);
}

NVX_DEF(regions_get_or_create_worker, "Worker", (worker_config, "str | dict | None", nvx::none_value),
        (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    return facade().attr("region_factory")(worker_config).attr("get_or_create_worker")(worker_config);
}

NVX_DEF(regions_run_task, "", (code_dir_path, "str"), (file_name, "str"),
        (worker_config, "str | dict | None", nvx::none_value), (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    facade()
        .attr("region_factory")(worker_config)
        .attr("run_task")("code_dir_path"_a = code_dir_path, "file_name"_a = file_name,
                          "worker_config"_a = worker_config);
    return nb::none();
}

// run_task: a new worker
// for the one task, terminated however the run ends. A task that ended in
// error is an error of the run, raised once the worker is gone.
NVX_DEF(run_task, "", (self), (code_dir_path, "str"), (file_name, "str"),
        (worker_config, "str | dict | None", nvx::none_value), (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::object worker = nb::none();
    bool succeeded = false;
    nb::object worker_name;
    try {
        worker = self.attr("create_worker")(worker_config);
        if (worker.is_none()) raise(PyExc_SystemError, "Could not create worker");
        nb::object uploaded_to = worker.attr("upload_files")(code_dir_path);
        nb::object task_file = global("os").attr("path").attr("join")(uploaded_to, file_name);
        nb::object task_uuid = worker.attr("run_task")(task_file);
        succeeded = truthy(worker.attr("check_task")(task_uuid));
        if (!succeeded) worker_name = worker.attr("name");
    } catch (nb::python_error& e) {
        if (!worker.is_none()) {
            // The clean-up runs while the failure is the one being handled, so
            // an error of its own carries it as its context, as a finally does.
            Handling handling(e);
            worker.attr("terminate")();
        }
        throw;
    }
    worker.attr("terminate")();
    if (!succeeded)
        raise_text(PyExc_RuntimeError,
                   (Text() << "Task " << file_name << " ended in error on worker " << worker_name).done());
    return nb::none();
}

}  // namespace nvx::region_hub
