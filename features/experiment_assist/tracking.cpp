// MLFlowTrackingServerMgr: the experiment service's address and access token
// from the console, MLflow pointed at it (or at the local store), and the
// experiment found by name or created with the two tags.
#include "experiment_assist.hpp"

namespace nvx::experiment_assist {

ClassCell manager_cell;

namespace {

// Four elements of the settings tuple on every error: nothing but the result.
nb::object settings_error(nb::handle op_result) {
    return nb::make_tuple(nb::none(), nb::none(), nb::none(), op_result);
}

// `os.path.<name>` of the module's `os`, read at each call.
nb::object os_path(const char* name) { return global("os").attr("path").attr(name); }

// The folder, with every missing parent, when no such path exists yet; one
// made meanwhile by someone else counts as made.
void make_folder_if_missing(nb::handle folder) {
    if (truthy(os_path("exists")(folder))) return;
    global("os").attr("makedirs")(folder, "exist_ok"_a = true);
}

void set_local_store() {
    nb::object set_tracking_uri = import_attr("mlflow", "set_tracking_uri");
    nb::object spec = global("CoreSpec");
    make_folder_if_missing(os_path("dirname")(spec.attr("MLFLOW_DEFAULT_DB")));
    make_folder_if_missing(spec.attr("MLFLOW_DEFAULT_ARTIFACTS_DIR"));
    set_tracking_uri(spec.attr("MLFLOW_DEFAULT_CONN_STR"));
}

}  // namespace

NVX_DEF(manager_init, "None", (self), (k8s_console_gateway, "Optional[K8sConsoleGateway]", nvx::none_value)) {
    nb::handle gateway = k8s_console_gateway;
    manager_cell.super(self).attr("__init__")();
    if (gateway.is_none()) {
        self.attr("k8s_console_gateway") = self.attr("_create_k8s_client")();
        return nb::none();
    }
    check_that([&] { return is_instance(gateway, global("K8sConsoleGateway")); });
    self.attr("k8s_console_gateway") = gateway;
    return nb::none();
}

NVX_DEF(create_k8s_client, "K8sConsoleGateway") { return global("K8sConsoleGatewayFactory").attr("create_default")(); }

NVX_DEF(get_tracking_server_settings, "Tuple[Optional[str], Optional[str], Optional[str], OPResult]", (self),
        (service_name, "Optional[str]", nvx::none_value), (service_key, "Optional[str]", nvx::none_value)) {
    // `assert service_name or service_key`: under -O the truth of neither is asked.
    check_that([&] { return truthy(service_name) || truthy(service_key); },
               "One of service_key or service_name must be provided");
    nb::object gateway = self.attr("k8s_console_gateway");
    Logger logger = Logger::object(self.attr("logger"));

    auto [experiment_svc, op_result] = unpack<2>(
        gateway.attr("get_experiment_service")("service_key"_a = service_key, "service_name"_a = service_name));
    if (truthy(op_result.attr("error"))) {
        logger.error((Text() << "Error getting external service key: " << service_key << " name: " << service_name
                             << ". \nMessage: " << op_result.attr("msgs"))
                         .done());
        return settings_error(op_result);
    }
    check(!experiment_svc.is_none());

    nb::object key = experiment_svc.attr("key");
    logger.debug((Text() << "Getting token for service key: " << key << ".").done());
    auto [token, token_result] = unpack<2>(gateway.attr("get_external_service_token")(key));
    if (truthy(token_result.attr("error"))) {
        logger.error((Text() << "Getting external service token failed. service_key: " << key
                             << ". \nop_result success: " << token_result.attr("success")
                             << "\nmsg: " << token_result.attr("msgs"))
                         .done());
        return settings_error(token_result);
    }
    return nb::make_tuple(experiment_svc.attr("url"), token, experiment_svc.attr("name"), token_result);
}

NVX_DEF(connect_to_mlflow, "str | None", (self), (service_name, "str | None", nvx::none_value),
        (service_key, "str | None", nvx::none_value)) {
    try {
        nb::object set_tracking_uri = import_attr("mlflow", "set_tracking_uri");
        auto [url, token, found_name, op_result] = unpack<4>(
            self.attr("get_tracking_server_settings")("service_name"_a = service_name, "service_key"_a = service_key));
        if (truthy(op_result.attr("success"))) {
            // Held under -O too: without an address MLflow would track at its own
            // default store, and without a token every call to the service is refused,
            // while the caller is told the service is in use.
            require(truthy(url) && truthy(token));
            set_tracking_uri(url);
            setenv("MLFLOW_TRACKING_TOKEN", token);
            Logger::of(self).debug((Text() << "Adding MLFlow Tracking URI: " << url << " Token: ...").done());
        } else {
            // Whether a token came back, never any of its characters.
            const char* token_line = truthy(token) ? "*****" : "no_token";
            Logger::of(self).error(
                (Text() << "Error while getting tracking server settings. \nmessage: " << op_result.attr("status")
                        << " - " << op_result.attr("msgs") << " \nurl : " << url << "\n"
                        << token_line << "...")
                    .done());
        }
        return found_name;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).error("Could not configure external experiment service", exc_info_handled());
        return nb::none();
    }
}

NVX_DEF(configure, "Tuple[Optional[str], Optional[str], bool]", (self),
        (service_name, "Optional[str]", nvx::none_value), (service_key, "Optional[str]", nvx::none_value),
        (experiment_name, "Optional[str]", nvx::none_value), (username, "Optional[str]", nvx::none_value)) {

    bool using_external_service = false;
    if (truthy(service_key) || truthy(service_name)) {
        service_name = self.attr("connect_to_mlflow")("service_name"_a = service_name, "service_key"_a = service_key);
        using_external_service = !service_name.is_none();
    }
    if (!using_external_service) {
        service_name = nb::none();
        set_local_store();
    }

    nb::object log_exp_id = nb::none();
    if (!experiment_name.is_none()) {
        if (!truthy(username)) username = global("core_scope_glbl").attr("username");
        setenv("LOGNAME", username);
        nb::dict tags;
        tags["norvane"] = "yes";
        tags["mlflow.user"] = username;

        nb::object client = import_attr("mlflow.tracking", "MlflowClient")();
        nb::object mlflow_exp = client.attr("get_experiment_by_name")(experiment_name);
        Logger logger = Logger::object(self.attr("logger"));
        if (!mlflow_exp.is_none()) {
            log_exp_id = mlflow_exp.attr("experiment_id");
            logger.info((Text() << "Experiment to log name exists. id: " << log_exp_id).done());
        } else if (using_external_service) {
            log_exp_id = client.attr("create_experiment")(experiment_name, "tags"_a = tags);
            logger.info((Text() << "Created experiment on Mlflow service. id: " << log_exp_id).done());
        } else {
            log_exp_id = client.attr("create_experiment")(
                experiment_name, "artifact_location"_a = global("CoreSpec").attr("MLFLOW_DEFAULT_ARTIFACTS_DIR"),
                "tags"_a = tags);
            logger.info((Text() << "Created experiment on local Mlflow. id: " << log_exp_id).done());
        }
    }
    return nb::make_tuple(log_exp_id, service_name, nb::bool_(using_external_service));
}

}  // namespace nvx::experiment_assist
