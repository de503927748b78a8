// AirflowHelper's worker configuration: the Airflow variables, then the worker
// file beside the task, then the DAG-run parameters, each source optional.
// Every guard takes ordinary failures only, logs and goes on; interrupts and
// exit requests pass.
#include "workflow_assist.hpp"

namespace nvx::workflow_assist {

namespace {

// The worker keys, in the order of the variables and of the result.
constexpr const char* worker_keys[] = {"service_url", "worker_size", "worker_image", "email", "refresh_token"};

// Missing by equality, not identity: None, "" and "None" (exact case); false,
// 0 and empty containers are given values.
bool missing(nb::handle value) {
    return equals(value, nb::none()) || equals(value, nb::str("")) || equals(value, nb::str("None"));
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// for key, value in mapping.items(): body(key, value)
template <typename F>
void for_each_item(nb::handle mapping, F&& body) {
    for (nb::handle pair : mapping.attr("items")()) {
        auto [key, value] = unpack<2>(pair);
        body(key, value);
    }
}

nb::object os_path() { return global("os").attr("path"); }
bool exists(nb::handle path) { return truthy(os_path().attr("exists")(path)); }

}  // namespace

// _read_cloud_worker_config_from_airflow_global
NVX_DEF(read_config_from_variables, "dict") {
    nb::dict config;
    nb::object variable;
    try {
        variable = from_airflow_models("Variable");
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Logger::of(helper()).error(
            "Could not import Airflow libraries. Most likely not running on Airflow. Please provide all required "
            "Worker configuration setting info");
        return config;
    }
    try {
        // Stored one by one: a store failing at a key keeps the keys before it.
        for (const char* key : worker_keys) config[key] = variable.attr("get")(key, "default_var"_a = nb::none());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(helper()).error("Could not read Worker config from Airflow variables.", exc_info_handled());
    }
    return config;
}

// _read_cloud_worker_config_from_file
NVX_DEF(read_config_from_file, "dict", (dag_folder, "str"), (task_id, "str")) {
    // An assert statement: under -O not even the existence test is made.
    check_that([&] { return exists(dag_folder); },
               [&] { return (Text() << "Dag folder doesn't exist: " << dag_folder).done(); });
    nb::object path = os_path().attr("join")(dag_folder, (Text() << task_id << "_worker.json").done());
    nb::object result = nb::dict();
    try {
        if (exists(path)) {
            Logger::of(helper()).info((Text() << "Reading Worker config from " << path).done());
            nb::str content = read_text(path);
            result = json_loads(content);
        } else {
            Logger::of(helper()).info(
                (Text() << "Worker configuration file " << path
                        << " not found. Airflow DAG must provide settings via params passed from run DAG "
                           "UI or global Airflow configuration.")
                    .done());
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(helper()).error((Text() << "Could not parse Worker config from file " << path).done(),
                                   exc_info_handled());
    }
    // As parsed: a document that is not an object is the merge's to refuse.
    return result;
}

// _generate_worker_config: the variables'
// dict, updated in place by the file and then by the DAG parameters, which
// override only keys already there.
NVX_DEF(generate_worker_config, "dict", (dag_folder, "str"), (task_id, "str"),
        (params, "dict | None", nvx::none_value)) {
    nb::object final_dict = helper().attr("_read_cloud_worker_config_from_airflow_global")();
    nb::object from_file =
        helper().attr("_read_cloud_worker_config_from_file")("dag_folder"_a = dag_folder, "task_id"_a = task_id);

    try {
        for_each_item(from_file, [&](nb::handle key, nb::handle value) {
            if (missing(value)) return;
            Logger::of(helper()).info(
                (Text() << "Setting Worker config key '" << key << "' from worker configuration json file.").done());
            set_item(final_dict, key, value);
        });
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(helper()).error("Could not parse param dictionary from json file", exc_info_handled());
    }

    // The region is made from these keys with the configuration's refresh
    // token: a run that only names another address would send that token there.
    const char* address_keys[] = {"url", "service_url"};
    std::vector<std::pair<nb::str, nb::object>> configured;
    for (const char* key : address_keys) {
        nb::str name(key);
        if (contains(final_dict, name)) configured.emplace_back(name, nb::borrow(final_dict[name]));
    }
    nb::object moved_address;  // the first address key the run changed
    bool run_token = false;
    if (!params.is_none()) {
        try {
            for_each_item(params, [&](nb::handle key, nb::handle value) {
                if (missing(value) || !contains(final_dict, key)) return;
                Logger::of(helper()).info(
                    (Text() << "Overriding Worker config key '" << key << "' from Airflow dag params.").done());
                set_item(final_dict, key, value);
                if (equals(key, nb::str("refresh_token"))) run_token = true;
                for (const auto& [name, before] : configured)
                    if (!moved_address && equals(key, name) && !equals(value, before)) moved_address = name;
            });
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            Handling handling(e);
            Logger::of(helper()).error("Could not parse param dictionary", exc_info_handled());
        }
    }
    if (moved_address && !run_token)
        raise_text(PyExc_ValueError, (Text() << "Refusing the run parameter '" << moved_address
                                             << "': an address other than the configured one is taken only with a "
                                                "'refresh_token' from the same run")
                                         .done());

    for_each_item(final_dict, [&](nb::handle key, nb::handle value) {
        if (!missing(value)) return;
        Logger::of(helper()).warning((Text() << "Missing Worker configuration: key '" << key << "' is '" << value
                                             << "'. Worker might not launch")
                                         .done());
    });
    return final_dict;
}

}  // namespace nvx::workflow_assist
