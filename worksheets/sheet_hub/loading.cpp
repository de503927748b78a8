// Loading data: the four roads of load (a worksheet file, a local file, a
// frame in memory, the worker), the worker road with its one process per
// manager, and the local road.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

namespace {

bool is_instance(nb::handle o, const char* class_name) { return nb::isinstance(o, global(class_name)); }

// load_data stores the connection under this key in the step it builds; a step whose parameters
// lack the key raises here.
nb::object conn_conf_of(nb::handle load_step) {
    return load_step.attr("step_params")[global("StepParam").attr("CONN_CONF")];
}

nb::object seconds_text(nb::handle self) { return self.attr("timer").attr("seconds_passed")(); }

}  // namespace

// Wrong argument types and a missing worker raise to the caller, and so does a failure on the
// in-memory road, which has no guard here. The other three roads run in methods that guard
// themselves and answer with an error OPResult, which is logged and returned below.
NVX_DEF(load_data, "OPResult", (self), (conn_conf, "Optional[ConnConf]"),
        (node_eng_conf, "Optional[EngConf]", nvx::none_value), (encoding, "Optional[str]", "utf-8"),
        (estimated_row_count, "", 0), (pool, "", true)) {
    // A path or a dictionary given in place of the record would fail further on, on an attribute of the record.
    if (!conn_conf.is_none() && !is_instance(conn_conf, "ConnConf"))
        raise_text(PyExc_TypeError, (Text() << "load() argument 'conn_conf' must be a ConnConf or None (a local "
                                               "file: LocalDatasetConnConf(file_path=...)), not "
                                            << conn_conf.type().attr("__name__"))
                                        .done());
    // None does not count as local: without a worker it ends in the SystemError with "?" as the
    // description, and with one it passes here and stops at the None check further down.
    bool local = is_instance(conn_conf, "LocalDatasetConnConf") || is_instance(conn_conf, "InMemoryConnConf");
    if (!local && self.attr("node").is_none()) {
        Text msg;
        msg << "Need a Worker for connection: ";
        if (conn_conf.is_none()) msg << "?";
        else msg << conn_conf.attr("friendly_desc");
        raise_text(PyExc_SystemError, msg.done());
    }
    self.attr("timer").attr("start")();
    nb::handle step_param = global("StepParam");
    nb::dict params;
    params[step_param.attr("CONN_CONF")] = conn_conf;
    // The key is left out, not stored as None, when no engine configuration is given;
    // load_from_node tests for its presence.
    if (!node_eng_conf.is_none()) params[step_param.attr("NODE_ENG_CONF")] = node_eng_conf;
    nb::object step = global("Step")(global("StepType").attr("LOAD"), "step_params"_a = params);
    check(!conn_conf.is_none());

    nb::object result;
    // Asked first because a worksheet file also arrives as a local-dataset or worker-file
    // connection; tested later, it would be taken for plain data by one of the branches below.
    if (truthy(self.attr("_conn_conf_is_nvx_file")(conn_conf))) {
        result = self.attr("load_ws")(conn_conf);
        step = nb::none();  // the file brings its own steps
    } else if (is_instance(conn_conf, "LocalDatasetConnConf")) {
        result = self.attr("_load_from_local")("load_step"_a = step, "encoding"_a = encoding,
                                               "estimated_row_count"_a = estimated_row_count);
    } else if (is_instance(conn_conf, "InMemoryConnConf")) {
        self.attr("load_df")("df"_a = conn_conf.attr("df"));
        result = nvx::success();
    } else {
        result = self.attr("_load_from_node")("load_step"_a = step, "pool"_a = pool);
    }

    // The step joins the list only after a success, so a failed load leaves no load step behind
    // for reset_step_list to keep. The roads call load_df without the step, so the append here is
    // what records it.
    if (truthy(result.attr("success"))) {
        Text msg;
        if (!step.is_none()) {
            worksheet(self).attr("step_list").attr("append")(step);
            msg << step.attr("get_friendly_name")() << " completed in " << seconds_text(self) << " seconds";
        } else {
            msg << "Worksheet load completed in " << seconds_text(self) << " seconds";
        }
        nb::str text = msg.done();
        result.attr("msg") = text;
        self.attr("add_sys_log_loading_success")(text);
    } else {
        // When the result has no message, the log entry is empty if there is a step and "?" for a
        // worksheet file, whose step was set to None above.
        nb::object msg = result.attr("msg");
        nb::object entry;
        if (!step.is_none())
            entry = msg.is_none() ? nb::str("") : (Text() << step.attr("get_friendly_name")() << ". " << msg).done();
        else entry = msg.is_none() ? nb::str("?") : str(msg);
        self.attr("add_sys_log_err")(entry);
    }
    return result;
}

NVX_DEF(conn_conf_is_nvx_file, "bool", (conn_conf, "ConnConf")) {
    // is_nvx_file is read from these two connection types only; a connection of another type gives
    // false without being asked for the attribute.
    if (is_instance(conn_conf, "LocalDatasetConnConf")) return conn_conf.attr("is_nvx_file");
    if (is_instance(conn_conf, "WorkerFileConnConf")) return conn_conf.attr("is_nvx_file");
    return nb::bool_(false);
}

NVX_DEF(load_from_node, "OPResult", (self), (load_step, "Step"), (pool, "", true)) {
    return guarded(self, "Error while loading from Worker.", [&]() -> nb::object {
        nb::object step_params = load_step.attr("step_params");
        nb::object conn_conf = conn_conf_of(load_step);
        nb::object eng_key = global("StepParam").attr("NODE_ENG_CONF");
        nb::object eng_conf = contains(step_params, eng_key) ? nb::object(step_params[eng_key]) : nb::none();
        // pool matters only when this call creates the process; with a gateway already held the
        // method returns None at once.
        nb::object created = self.attr("_create_webs_gateway_if_needed")(pool);
        // Only a failed creation stops the load; any other answer (an override's success) goes on to it.
        if (!created.is_none() && truthy(created.attr("error"))) return created;
        (void)worksheet(self);
        nb::object request =
            import_attr("norvanecore.api_def", "LoadRequest")("conn_conf"_a = conn_conf, "eng_conf"_a = eng_conf);
        auto [df, df_meta, result] = unpack<3>(
            global("api_hub_glbl").attr("get_df")("request"_a = request, "webs_gateway"_a = self.attr("webs_gateway")));
        // Stored before update_df_meta runs, since that method reads it from self. A None from the
        // worker replaces the earlier metadata too.
        self.attr("df_meta") = df_meta;
        Logger::of(self).debug(
            (Text() << "Received load request response. op_result: " << result << " Meta: " << self.attr("df_meta"))
                .done());
        // Frame, metadata and process id are taken over before success is tested, so an answer
        // that reports a failure still leaves behind whatever it carried.
        if (!df.is_none()) self.attr("load_df")("df"_a = df);
        if (!self.attr("df_meta").is_none()) self.attr("update_df_meta")();
        nb::object process_uuid = result.attr("process_uuid");
        if (!process_uuid.is_none()) self.attr("process_uuid") = process_uuid;
        if (!truthy(result.attr("success"))) {
            nb::str msg = (Text() << request.attr("name") << " had an issue. Message: " << result.attr("msg")).done();
            result.attr("msg") = msg;
            Logger::of(self).debug(msg);
        }
        return result;
    });
}

// None is the answer both when a gateway is already held and when creation reports no error; a
// result object comes back only from a failed creation. The early return is what keeps the manager
// to one process, as later calls stop there.
NVX_DEF(create_webs_gateway_if_needed, "", (self), (pool, "", true)) {
    if (!self.attr("webs_gateway").is_none()) return nb::none();
    nb::object node = self.attr("node");
    check(!node.is_none());
    auto [gateway, process_id, result] =
        unpack<3>(global("api_hub_glbl").attr("create_process")("node"_a = node, "pool"_a = pool));
    (void)process_id;
    if (truthy(result.attr("error"))) {
        // The message is rewritten on the result itself. webs_gateway stays None on this path, so
        // the next call tries to create a process again.
        result.attr("msg") =
            (Text() << "Could not get new process from Worker. Message :  " << result.attr("msg")).done();
        return result;
    }
    // One attribute store of a finished client: a reader on another thread sees None or all of it.
    self.attr("webs_gateway") = gateway;
    if (!gateway.is_none()) self.attr("_append_latency_activity_log")(gateway);
    return nb::none();
}

NVX_DEF(load_from_local, "OPResult", (self), (load_step, "Step"), (encoding, "Optional[str]"),
        (estimated_row_count, "int")) {
    return guarded(self, "Error while loading file", [&] {
        nb::object conn_conf = conn_conf_of(load_step);
        check_that([&] { return is_instance(conn_conf, "LocalDatasetConnConf"); });
        check_that([&] { return !conn_conf.attr("file_path").is_none(); });
        nb::object path = conn_conf.attr("file_path");
        // Only the leading "~" is cut off: "~/data/a.csv" becomes home_dir() followed by
        // "/data/a.csv". The full path is written back to the connection record, so this has to
        // come before the sampling settings are made from that record.
        if (truthy(path.attr("startswith")("~"))) {
            nb::object rest = path[nb::slice(nb::int_(1), nb::none(), nb::none())];
            conn_conf.attr("file_path") = (Text() << home_dir() << rest).done();
        }
        nb::object settings = global("SamplingSettings").attr("create_from_conn_conf")(conn_conf);
        path = conn_conf.attr("file_path");
        nb::object local_dataset = self.attr("local_dataset");
        nb::object df;
        // Both endings go to the CSV reader and are matched case-sensitively. The sampling
        // settings, the encoding and the estimated row count reach only this reader; the other one
        // gets the path alone.
        if (truthy(path.attr("endswith")(".csv")) || truthy(path.attr("endswith")(".part")))
            df = local_dataset.attr("load_csv")("file_path"_a = path, "sampling_settings"_a = settings,
                                                "encoding"_a = encoding, "estimated_row_count"_a = estimated_row_count);
        else df = local_dataset.attr("load_non_csv")(path);
        self.attr("load_df")("df"_a = df);
        return nvx::success();
    });
}

}  // namespace nvx::sheet_hub
