// Loading data onto the worker, and what the handle can tell of its worker.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

namespace {

// The summary line of a completed load. Its parts come from records the
// caller may have shaped oddly, so the caller guards it.
nb::str load_summary(nb::handle hub, nb::handle conn_conf) {
    Text msg;
    msg << "Completed loading " << conn_conf.attr("friendly_long_desc")
        << "\nSampling: " << hub.attr("ws").attr("sampling_settings");
    nb::object meta = hub.attr("df_meta");
    nb::object dtype_key = global("APIFooter").attr("DF_DTYPE");
    if (!meta.is_none() && contains(meta, dtype_key)) msg << "\nColumns: " << meta[dtype_key];
    return msg.done();
}

}  // namespace

NVX_DEF(is_local_norvane_svc_active, "bool") {
    nb::object client = global("WebSocketClient")(global("LocalCloudMachine")());
    nb::object ping = import_attr("norvanecore.api_def", "PingRequest")();
    // The gateway answers an unreachable service with an unsuccessful result.
    return nb::bool_(truthy(client.attr("api_get_op_result")(ping).attr("success")));
}

NVX_DEF(my_k8s_worker, "LocalCloudMachine | K8sCloudMachine", (self)) {
    nb::object node = self.attr("sheet_hub").attr("node");
    check(!node.is_none(), "WS manager has no worker?");
    check_that(
        [&] { return is_instance(node, global("LocalCloudMachine")) || is_instance(node, global("K8sCloudMachine")); },
        "Only Kubernetes Workers are supported");
    return node;
}

NVX_DEF(my_k8s_region, "", (self)) {
    check_that([&] { return is_instance(self.attr("my_k8s_worker").attr("region"), global("K8sRegion")); },
               "Only Kubernetes regions are supported");
    return self.attr("my_k8s_worker").attr("region");
}

NVX_DEF(load_from_node, "", (self), (conn_conf), (node_eng_conf, "", nvx::none_value), (encoding, "", "utf-8"),
        (estimated_row_count, "", 0), (pool, "", true)) {
    nb::object result = manager(self).attr("load")("conn_conf"_a = conn_conf, "node_eng_conf"_a = node_eng_conf,
                                                   "encoding"_a = encoding,
                                                   "estimated_row_count"_a = estimated_row_count, "pool"_a = pool);
    if (!truthy(result.attr("success"))) raise_msg_details(PyExc_SystemError, "Couldn't load data. Error: ", result);
    return nb::none();
}

NVX_DEF(load, "", (self), (conn_conf, "dict | str | ConnConf"), (engine, "", "AUTO")) {
    nb::object hub = manager(self);
    // The worker comes first: without one, no connection can be loaded here.
    if (hub.attr("node").is_none())
        raise(PyExc_ConnectionError,
              "load() requires a Worker and no Worker defined. To load dataframes locally use __init__() e.g. "
              "ZovuRizovuri(df=your_df_here)");
    if (!is_instance(conn_conf, global("ConnConf")))
        conn_conf =
            conn_conf_from(conn_conf, "Wrong connection. Please provide a dict, json string or path to a json file, "
                                      "or a ConnConf instance");
    nb::object node_eng_conf = global("EngConfFactory").attr("create_or_get")(engine);
    if (conn_conf.attr("sample_size_app").is_none()) conn_conf.attr("sample_size_app") = nb::int_(5);
    if (!truthy(conn_conf.attr("ws_name"))) conn_conf.attr("ws_name") = conn_conf.attr("friendly_long_desc");

    // A process of its own, never a spare one from the pool.
    self.attr("_load_from_node")("conn_conf"_a = conn_conf, "node_eng_conf"_a = node_eng_conf, "pool"_a = false);

    // alive before the thread starts: the heartbeat's loop runs while it is set.
    self.attr("alive") = nb::bool_(true);
    self.attr("_start_heartbeat")();
    hub.attr("ws").attr("sampling_settings").attr("run_steps_only_on_cloud") = nb::bool_(true);

    or_else_with([&] { Logger::of(self).info(load_summary(hub, conn_conf)); },
                 [&](nb::python_error& e) {
                     Handling handling(e);
                     Logger::of(self).warning("Could not parse metadata after load", exc_info_handled());
                 });
    return nb::none();
}

}  // namespace nvx::proc_hub
