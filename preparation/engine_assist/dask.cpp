// DaskHelper and RapidsDaskHelper: the Dask client of a worker process, on
// the machine's CPUs or on its GPUs.
#include "preparation/engine_assist/engine_assist.hpp"

#include <algorithm>
#include <cmath>

namespace nvx::engine_assist {

// A client the helper started earlier is handed out again while it runs.
// One that no longer runs is closed with its cluster before a new one starts,
// so clusters do not pile up for the life of the process.
static nb::object running_client(nb::handle cls) {
    nb::object client = cls.attr("_singleton_client");
    if (client.is_none()) return client;
    try {
        if (client.attr("status").equal(nb::str("running"))) return client;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
    }
    for (const char* part : {"client", "cluster"}) {
        try {
            nb::object target = std::string(part) == "client" ? client : client.attr("cluster");
            if (!target.is_none()) target.attr("close")();
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            core_log.warning("Could not close the earlier Dask %s", nb::str(part), exc_info(e));
        }
    }
    // The attribute keeps the closed client until a new one has started, as
    // a failed start leaves it.
    return nb::none();
}

static nb::object dask_session(nb::handle /*conn_conf*/, nb::handle /*extra_conf_dict*/, nb::handle /*user_conf_dict*/,
                               nb::handle /*executing_in_user_session*/) {
    nb::object cls = global("DaskHelper");
    nb::object Client = import_attr("dask.distributed", "Client");
    nb::object cpu_count = import_attr("multiprocessing", "cpu_count");
    if (nb::object client = running_client(cls); !client.is_none()) return client;
    double share = nb::cast<double>(nb::float_(cpu_count())) *
                   nb::cast<double>(global("CoreSpec").attr("DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER"));
    // A single CPU still gets one worker: a cluster without workers runs nothing.
    long long workers = std::max(1LL, static_cast<long long>(std::trunc(share)));
    cls.attr("_singleton_client") = Client("n_workers"_a = workers);
    return cls.attr("_singleton_client");
}

static nb::object rapids_dask_session(nb::handle /*conn_conf*/, nb::handle /*extra_conf_dict*/,
                                      nb::handle /*user_conf_dict*/, nb::handle /*executing_in_user_session*/) {
    nb::object cls = global("RapidsDaskHelper");
    nb::object LocalCUDACluster = import_attr("dask_cuda", "LocalCUDACluster");
    nb::object Client = import_attr("dask.distributed", "Client");
    if (nb::object client = running_client(cls); !client.is_none()) return client;
    nb::object cluster = LocalCUDACluster();
    nb::object client;
    try {
        client = Client(cluster);
    } catch (nb::python_error& e) {
        // The cluster would otherwise hold the GPUs with nothing to reach it.
        try {
            cluster.attr("close")();
        } catch (nb::python_error& inner) {
            rethrow_unless_ordinary(inner);
        }
        throw;
    }
    cls.attr("_singleton_client") = client;
    return cls.attr("_singleton_client");
}

static void no_job_description(nb::handle /*desc*/) {}

static void define_helper(nb::module_& m, const char* name, const char* doc,
                          nb::object (*session)(nb::handle, nb::handle, nb::handle, nb::handle)) {
    nb::dict annotations;
    annotations["_singleton_client"] = global("Optional")[nb::str("DaskClient")];
    ClassBuilder(m, name, nb::tuple(), nb::handle(), doc)
        .attr("__annotations__", annotations)
        .attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .attr("_singleton_client", nb::none())
        .attr("_executing_in_user_session", nb::bool_(true))
        .staticmethod(
            "get_or_create_session", session, "conn_conf"_a.none() = nb::none(),
            "extra_conf_dict"_a.none() = nb::none(), "user_conf_dict"_a.none() = nb::none(),
            "executing_in_user_session"_a.none() = true,
            "Start a local cluster of the machine's CPUs (GPUs for RapidsDaskHelper), give a client of it (the\n"
            "arguments go unused: they are the calling form EngineAssist.get_or_create_session uses).")
        .staticmethod("update_dist_engine_job_description", &no_job_description, "desc"_a.none(),
                      "Do nothing: this engine's jobs carry no description.");
}

void define_dask(nb::module_& m) {
    define_helper(m, "DaskHelper", "The Dask client of a process, on a local cluster of the machine's CPUs.",
                  &dask_session);
    define_helper(m, "RapidsDaskHelper", "The Dask client of a process, on a local CUDA cluster of the machine's GPUs.",
                  &rapids_dask_session);
}

}  // namespace nvx::engine_assist
