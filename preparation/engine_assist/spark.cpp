// SparkHelper: the one Spark session of a worker process, its settings,
// storage configuration, job description and teardown.
#include "preparation/engine_assist/engine_assist.hpp"

#include "preparation/spark_common/spark_pandas.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace nvx::engine_assist {

// Builds one Spark session for the process and keeps it in a class attribute of SparkHelper, which
// the other operations read. A request returns the cached session if there is one; otherwise the
// worker is checked, the settings are gathered as ordered rows, a session made elsewhere in the
// process is stopped and the new one starts from a SparkConf. Deleting clears the attribute, so
// the next request builds afresh. The methods reach one another mostly through the Python class,
// so a replaced one takes effect.
static nb::object spark_cls() { return global("SparkHelper"); }
static nb::object core_spec_attr(const char* name) { return global("CoreSpec").attr(name); }

// Where the cluster lives is the platform's business, not this module's:
// each address has a default and can be changed through the environment.
// Settings, names and users' values stay Python texts (they may not be UTF-8).
static nb::str setting(const char* env_name, const char* fallback) {
    // A variable set to an empty text counts as unset and gives the fallback. The environment is
    // read on each call, so a change applies to the next session built.
    std::optional<nb::str> v = getenv(env_name);
    return v && is_nonempty_text(*v) ? *v : nb::str(fallback);
}
static nb::str k8s_api_server_url() { return setting("NVX_K8S_API_SERVER_URL", "https://kubernetes.default.svc:443"); }
static nb::str k8s_service_suffix() { return setting("NVX_K8S_SERVICE_DNS_SUFFIX", ".svc.cluster.local"); }
static nb::str spark_image_registry() { return setting("NVX_SPARK_IMAGE_REGISTRY", "docker.io/norvaneai"); }

// The decision rests on the key alone: a secret stored under a key that is_secret_key does not
// recognise is shown as it is.
static nb::object masked(nb::handle key, nb::handle value) {
    return is_secret_key(key) ? nb::object(nb::str(kMask)) : nb::borrow(value);
}

// "key: value\n" per entry, secret values masked.
static nb::str dump_lines(nb::handle pairs) {
    Text out;
    for (nb::handle pair : pairs) {
        nb::object key = pair[0], value = pair[1];
        out << key << ": " << masked(key, value) << "\n";
    }
    return out.done();
}

// ---------------------------------------------------------------------------
// Small operations
// ---------------------------------------------------------------------------

static nb::object get_hadoop_conf_dict(nb::handle conn_conf, nb::handle for_initial_spark_session) {
    // A connection of another kind gives None rather than an empty dictionary, and session_rows
    // uses that to tell "not used for Spark" from "configured".
    if (!nb::isinstance(conn_conf, global("S3ConnConf"))) return nb::none();
    // Spark copies settings that start with "spark.hadoop." into its Hadoop configuration without
    // the prefix. A new session therefore needs "spark.hadoop.fs.s3a.endpoint", while
    // update_hadoop_conf writes "fs.s3a.endpoint" directly.
    std::string prefix = truthy(for_initial_spark_session) ? "spark.hadoop." : "";
    // An absent or empty optional value leaves its key out, so the storage client's own default
    // applies instead of an empty endpoint or token.
    auto given = [](nb::handle v) {
        return !v.is_none() && !(PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) == 0);
    };
    nb::dict out;
    out[text(prefix + "fs.s3a.path.style.access")] = "true";
    out[text(prefix + "fs.s3a.access.key")] = conn_conf.attr("aws_access_key_id");
    out[text(prefix + "fs.s3a.secret.key")] = conn_conf.attr("aws_secret_access_key");
    nb::object endpoint = conn_conf.attr("endpoint_url");
    if (given(endpoint)) out[text(prefix + "fs.s3a.endpoint")] = endpoint;
    nb::object token = conn_conf.attr("aws_session_token");
    if (given(token)) out[text(prefix + "fs.s3a.session.token")] = token;
    return out;
}

// Splits a pod's total memory into the part to request for the executor, leaving room for the
// overhead Spark adds on top. With a factor of 0.1 and a minimum of 384, a target of 2048 has an
// overhead of 204, below the minimum, so the result is 2048 - 384 = 1664.
static long long calculate_spark_memory_request(long long target_total_mb) {
    const double f = nb::cast<double>(core_spec_attr("SPARK_EXECUTOR_OVERHEAD"));
    const long long m = nb::cast<long long>(core_spec_attr("SPARK_EXECUTOR_OVERHEAD_MIN_MB"));
    const long long t = target_total_mb;
    // A target below the minimum overhead is answered with that minimum, so the result can exceed
    // the target.
    if (t < m) return m;
    if (static_cast<long long>(std::trunc(static_cast<double>(t) * f)) < m) return t - m;
    long long best = 1000000000LL, result = 0;
    // Searches upwards for the request whose size plus a tenth comes closest to the target. For
    // 11000 and a minimum of 384, 9999 projects to 10998, 10000 to exactly 11000 and 10001 to
    // 11001, so the search stops with 10000.
    for (long long x = m; x < t - m; ++x) {
        long long projected = x + static_cast<long long>(std::trunc(static_cast<double>(x) * 0.1));
        long long distance = std::llabs(projected - t);
        // The projection grows with every x, so the distance shrinks until the target is reached
        // and then grows; the first x that is no better ends the search. On a tie the smaller
        // request is kept.
        if (distance >= best) break;
        best = distance;
        result = x;
    }
    return std::min(result, t - m);
}

// Detects a session of another process by trying to connect to Spark's ports on the loopback
// address. Nothing is exchanged, so any program listening on one of these ports counts as Spark.
static bool is_spark_active_on_worker() {
    nb::object socket = import_module("socket");
    for (const char* port_name : {"SPARKUI_PORT", "SPARK_DISTRIBUTED_DRIVER_PORT"}) {
        nb::object port = core_spec_attr(port_name);
        // A socket connects once; every port gets its own.
        nb::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
        try {
            // Without a limit, a port that never answers could block session creation; with it,
            // each port costs about a second at most.
            sock.attr("settimeout")(1);
            sock.attr("connect")(nb::make_tuple("127.0.0.1", port));
        } catch (nb::python_error& e) {
            // The socket is closed on both paths. A refused or timed-out connection moves on to
            // the next port, while any other error reaches the caller.
            sock.attr("close")();
            if (e.matches(PyExc_OSError)) continue;  // time-outs are OSErrors too
            throw;
        }
        sock.attr("close")();
        return true;
    }
    return false;
}

// Each byte becomes two hexadecimal digits, so the default of 32 bytes gives a text of 64
// characters.
static nb::object generate_secret(nb::handle length) { return import_attr("os", "urandom")(length).attr("hex")(); }

// ---------------------------------------------------------------------------
// The settings of a new session
// ---------------------------------------------------------------------------

// The rows in the order they are set; a later row with the same key wins
// when they reach the configuration.
struct Rows {
    // A list of pairs rather than a map: it keeps the order and the duplicates, and
    // get_or_create_session relies on the first row being the application name.
    std::vector<std::pair<nb::object, nb::object>> rows;
    // Keys and values are turned into texts here, so a port held as the number 4040 is stored as
    // "4040".
    void set(nb::handle key, nb::handle value) { rows.emplace_back(nb::str(key), nb::str(value)); }
    void set(std::string_view key, std::string_view value) { set(text(key), text(value)); }
    void set_all(nb::handle dict) {
        for (nb::handle item : dict.attr("items")()) set(item[0], item[1]);
    }
};

// int(value), with the interpreter's own conversion errors.
static nb::int_ to_int(nb::handle value) {
    // PyNumber_Long returns a new reference, which steal takes over without counting it again. The
    // text "4" gives 4, while "four" raises ValueError.
    PyObject* out = PyNumber_Long(value.ptr());
    if (!out) throw nb::python_error();
    return nb::steal<nb::int_>(out);
}

static nb::int_ required_int(nb::handle dist, const char* key) {
    // Checked separately so that a missing key fails as a configuration check and not as a failed
    // lookup.
    check_that([&] { return contains(dist, key); });
    return to_int(dist[key]);
}

// Rows 8 to 23, for a worker started as a distributed worker. Everything that
// can refuse the configuration is here, so it runs before any session is touched.
static void distributed_rows(Rows& r, nb::handle dist, nb::handle instance_id, nb::handle S, nb::handle image) {
    nb::object scope = global("core_scope_glbl");
    nb::str ns = str(scope.attr("k8s_namespace"));
    r.set("spark.submit.deployMode", "client");
    r.set(text("spark.kubernetes.namespace"), ns);
    r.set(text("spark.kubernetes.driver.pod.name"), (Text() << "nvx-pod-wn-" << instance_id).done());
    // Executors connect back to the driver through this service name. With instance 7, namespace
    // "prod" and the default suffix it is "nvx-svc-wn-7.prod.svc.cluster.local".
    r.set(text("spark.driver.host"),
          (Text() << "nvx-svc-wn-" << instance_id << "." << ns << k8s_service_suffix()).done());
    r.set("spark.authenticate", "true");
    // A fresh secret is drawn whenever the rows are built, so it is not shared between sessions.
    r.set(text("spark.authenticate.secret"), S.attr("generate_secret")());

    // All three numbers are converted before any is used, so a missing or unreadable one refuses
    // the call here.
    nb::int_ initial_count = required_int(dist, "initial_count");
    nb::int_ memory_mb = required_int(dist, "memory_mb");
    nb::int_ cpu_units = required_int(dist, "cpu_units");

    // This "m" is Kubernetes' thousandth of a CPU, so 2000 units become "2000m", two CPUs. The "m"
    // of the executor memory below means megabytes.
    r.set("spark.kubernetes.executor.request.cores", utf8(cpu_units) + "m");
    r.set(text("spark.kubernetes.memoryOverheadFactor"), core_spec_attr("SPARK_EXECUTOR_OVERHEAD"));
    // memory_mb is the total for the pod. Spark adds the overhead to spark.executor.memory itself,
    // so the reduced figure is set here; passing the total would make the pod larger than asked.
    r.set("spark.executor.memory", utf8(S.attr("_calculate_spark_memory_request")(memory_mb)) + "m");
    r.set(text("spark.executor.instances"), initial_count);

    std::string autoscale = "not configured";
    if (contains(dist, "max_count")) {
        // The mere presence of max_count turns autoscaling on. The initial count doubles as the
        // lower bound, so Spark scales between it and max_count and does not drop below the
        // starting size.
        nb::int_ max_count = to_int(dist["max_count"]);
        r.set("spark.dynamicAllocation.enabled", "true");
        r.set(text("spark.dynamicAllocation.initialExecutors"), initial_count);
        r.set(text("spark.dynamicAllocation.minExecutors"), initial_count);
        r.set(text("spark.dynamicAllocation.maxExecutors"), max_count);
        if (truthy(max_count)) autoscale = utf8(max_count);
    } else {
        r.set("spark.dynamicAllocation.enabled", "false");
    }

    if (contains(dist, "node_selector")) {
        nb::object selector = dist["node_selector"];
        // "disktype: ssd" gives the key "spark.kubernetes.node.selector.disktype" with the value
        // "ssd". Every colon splits, so a text with none or with two is refused.
        nb::list parts = nb::list(selector.attr("split")(":"));
        if (parts.size() != 2)
            raise_text(PyExc_ValueError, (Text() << "Kubernetes node selector '" << selector
                                                 << "' is not correct. It must be in 'label: value' format")
                                             .done());
        r.set((Text() << "spark.kubernetes.node.selector." << parts[0].attr("strip")()).done(),
              parts[1].attr("strip")());
    }

    engines_log.debug("Enabling distributed Spark using executor settings:\nimage: %s \nmemory mb: %s \ncpu units: %s "
                      "\ncount: %s \nautoscale max: %s ",
                      image, memory_mb, cpu_units, initial_count, text(autoscale));
}

// The order of the blocks sets the precedence, since the last row for a key wins: storage
// settings, then the user's, then the UI port and the distributed settings, then extra_conf_dict.
// A user can thus change a storage setting but not the executor sizes, whereas extra_conf_dict can
// override everything.
static Rows session_rows(nb::handle S, nb::handle dist, nb::handle instance_id, nb::handle conn_conf,
                         nb::handle extra_conf_dict, nb::handle user_conf_dict) {
    Rows r;
    nb::object image = nb::none();
    if (!dist.is_none())
        image = contains(dist, "image")
                    ? str(dist["image"])
                    : (Text() << spark_image_registry() << "/norvane-spark:" << core_spec_attr("CORE_VERSION")).done();
    // This row must stay first: get_or_create_session takes the application name from the front of
    // the list.
    r.set(text("spark.app.name"), (Text() << "norvane-spark-" << instance_id).done());
    r.set("spark.driver.extraClassPath", "/opt/spark/jars/*");
    if (!dist.is_none()) {
        r.set(text("spark.kubernetes.container.image"), image);
        r.set("spark.executor.extraClassPath", "/opt/spark/jars/*");
    }
    if (!conn_conf.is_none()) {
        nb::object hadoop = S.attr("get_hadoop_conf_dict")(conn_conf, "for_initial_spark_session"_a = true);
        if (!hadoop.is_none()) {
            engines_log.debug("Connection info provided, will configure in Spark Session.");
            r.set_all(hadoop);
        } else {
            engines_log.debug("Connection info provided but this type of connection is not used for Spark Session.");
        }
    }
    if (!user_conf_dict.is_none()) {
        engines_log.debug("User provided additional Spark configuration settings. Will configure in Spark session.");
        r.set_all(user_conf_dict);
    }
    // Set after the user's rows so that they cannot move the UI to another port;
    // is_spark_active_on_worker probes this one to find sessions of other processes.
    r.set(text("spark.ui.port"), core_spec_attr("SPARKUI_PORT"));
    if (!dist.is_none()) distributed_rows(r, dist, instance_id, S, image);
    if (!extra_conf_dict.is_none()) r.set_all(extra_conf_dict);
    return r;
}

// A session made outside this class: shown (secrets masked) and stopped.
// Neither step may stop the new session from being made.
static void stop_foreign_session(nb::handle active) {
    engines_log.warning("There is an active Spark session, will stop existing session and re-create");
    try {
        nb::list shown;
        for (nb::handle pair : active.attr("sparkContext").attr("getConf")().attr("getAll")())
            shown.append(nb::make_tuple(pair[0], masked(pair[0], pair[1])));
        engines_log.debug("Existing Spark session conf:\n%s", nb::str(shown));
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        engines_log.warning("Could not read existing Spark session", exc_info(e));
    }
    // Stopping is attempted even when the settings above could not be read, because the two steps
    // handle their errors separately.
    or_else_with(
        [&] { active.attr("stop")(); },
        [](nb::python_error& e) { engines_log.warning("Could not stop existing Spark session", exc_info(e)); });
}

static nb::object get_or_create_session(nb::handle conn_conf, nb::handle extra_conf_dict, nb::handle user_conf_dict,
                                        nb::handle executing_in_user_session) {
    nb::object S = spark_cls();
    engines_log.debug("Creating or getting Spark session");
    // A cached session is returned whatever the arguments are: new connection or user settings
    // have no effect until delete_session has been called. The session is not tested for being
    // alive.
    nb::object cached = S.attr("_singleton_session");
    if (!cached.is_none()) {
        engines_log.debug("Returning singleton Spark session that was created before");
        return cached;
    }
    // Kept for update_hadoop_conf, which decides by it whether to log the settings it writes. A
    // call answered from the cache leaves it as it was.
    S.attr("_executing_in_user_session") = executing_in_user_session;

    // The engine's frames are pyspark.pandas's: refused here, before any session, when it cannot load.
    spark_common::spark_pandas();
    nb::object SparkSession = import_attr("pyspark.sql", "SparkSession");
    nb::object active = SparkSession.attr("getActiveSession")();
    nb::object scope = global("core_scope_glbl");
    // The ports are probed only when this process has no active session, because its own session
    // would answer there and be mistaken for a foreign one.
    if (active.is_none() && truthy(S.attr("is_spark_active_on_worker")()))
        raise_text(global("SparkError").ptr(),
                   (Text() << "There is already a Spark session active on this Worker ("
                           << scope.attr("k8s_worker_node_instance_id")
                           << "), running on another process. Please shut down the other process, delete the other "
                              "Spark session (e.g. by closing an active worksheet), or start a new separate Worker.")
                       .done());
    if (!truthy(scope.attr("is_k8s")))
        raise(global("SparkError"), "Spark currently only runs on Norvane AI Kubernetes Workers");
    nb::object instance_id = scope.attr("k8s_worker_node_instance_id");
    check(!instance_id.is_none(), "No Kubernetes instance id found");

    // Every check that can refuse the session runs here, before a session the
    // user already has is stopped: a refused call leaves it running.
    nb::object dist = scope.attr("distributed_conf_dict");
    Rows rows = session_rows(S, dist, str(instance_id), conn_conf, extra_conf_dict, user_conf_dict);

    // getOrCreate would otherwise hand back the active session with its existing context, and
    // settings such as the master or the executor sizes would not take effect.
    if (!active.is_none()) stop_foreign_session(active);

    nb::object conf = import_attr("pyspark", "SparkConf")();
    // SparkConf keeps one value per key, so setting the rows in order is what makes the later
    // duplicate win.
    for (auto& [key, value] : rows.rows) conf.attr("set")(key, value);
    if (!truthy(executing_in_user_session))
        engines_log.debug("Creating new Spark context with config:\n%s", dump_lines(conf.attr("getAll")()));

    // The name is only a starting value: the configuration passed below also carries
    // spark.app.name and replaces it, including one overridden by a later row.
    nb::object builder = SparkSession.attr("builder").attr("appName")(rows.rows.front().second);
    // The Kubernetes master is set only for a distributed worker; otherwise the choice is left to
    // the settings in conf and Spark's own default.
    if (!dist.is_none()) builder = builder.attr("master")((Text() << "k8s://" << k8s_api_server_url()).done());
    builder = builder.attr("config")("conf"_a = conf);
    nb::object session = builder.attr("getOrCreate")();
    // Cached only after the start succeeded, so a failed start leaves the attribute empty and the
    // next call tries again.
    S.attr("_singleton_session") = session;
    // pyspark.pandas refuses by default to combine columns of different frames. The option is
    // stored in the session's configuration, so it is set once the session exists.
    import_attr("pyspark.pandas.config", "set_option")("compute.ops_on_diff_frames", true);
    return S.attr("_singleton_session");
}

// ---------------------------------------------------------------------------
// The running session
// ---------------------------------------------------------------------------

static nb::object update_hadoop_conf(nb::handle conf_dict) {
    nb::object S = spark_cls();
    // Called without arguments, this returns the cached session or builds one with no connection
    // or user settings, and it can refuse for the same reasons as a direct call.
    nb::object session = S.attr("get_or_create_session")();
    // The Hadoop configuration belongs to the JVM context, reached here through PySpark's internal
    // _jsc handle. It is changed in place, so the running session needs no restart.
    nb::object hadoop = session.attr("sparkContext").attr("_jsc").attr("hadoopConfiguration")();
    nb::object items = conf_dict.attr("items")();
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        hadoop.attr("set")(nb::str(key), nb::str(value));
    }
    if (!truthy(S.attr("_executing_in_user_session")))
        engines_log.debug("Updating Spark hadoop context with config:\n%s", dump_lines(conf_dict.attr("items")()));
    return session;
}

static void update_dist_engine_job_description(nb::handle desc) {
    nb::object session = spark_cls().attr("_singleton_session");
    // Unlike update_hadoop_conf, this does not create a session: a description alone is no reason
    // to start a cluster.
    check(!session.is_none(), "No Spark session found");
    session.attr("sparkContext").attr("setJobDescription")(desc);
}

static void delete_session() {
    nb::object S = spark_cls();
    nb::object session = S.attr("_singleton_session");
    if (session.is_none()) {
        engines_log.info("There is no existing Spark session created by Norvane AI. If you manually created a Spark "
                         "session, you can call stop() method of the session object.");
        return;
    }
    // The cache is emptied on every path, so the next call builds a new session.
    try {
        // A failed stop that the handler absorbs is logged, and control continues to the clearing
        // below. Whatever it does not absorb passes through the catch, which clears the attribute
        // before rethrowing.
        or_else_with([&] { session.attr("stop")(); },
                     [](nb::python_error& e) { engines_log.warning("Issue stopping Spark session.", exc_info(e)); });
    } catch (...) {
        S.attr("_singleton_session") = nb::none();
        throw;
    }
    S.attr("_singleton_session") = nb::none();
    engines_log.info("Deleted Spark session");
}

void define_spark(nb::module_& m) {
    nb::dict annotations;
    // Optional['SparkSession'], as a class body's annotation gives it: a forward reference.
    annotations["_singleton_session"] = global("Optional")[nb::str("SparkSession")];
    // The two underscored attributes are the state the operations share.
    // _calculate_spark_memory_request is registered as well because distributed_rows calls it
    // through the class.
    ClassBuilder(m, "SparkHelper", nb::tuple(), nb::handle(),
                 "Creates, keeps and hands out the one Spark session of a process on a worker.")
        .attr("__annotations__", annotations)
        .attr("logger", global("get_logger")(global("Log").attr("ENGINES")))
        .attr("_singleton_session", nb::none())
        .attr("_executing_in_user_session", nb::bool_(true))
        .staticmethod("get_or_create_session", &get_or_create_session, "conn_conf"_a.none() = nb::none(),
                      "extra_conf_dict"_a.none() = nb::none(), "user_conf_dict"_a.none() = nb::none(),
                      "executing_in_user_session"_a.none() = true,
                      "Give the process's Spark session, creating it on the worker's Kubernetes cluster when there is\n"
                      "none: with the storage settings of `conn_conf`, then `extra_conf_dict` and the user's\n"
                      "`user_conf_dict` settings. Raises SparkError where no session may be created.")
        .staticmethod("get_hadoop_conf_dict", &get_hadoop_conf_dict, "conn_conf"_a.none(),
                      "for_initial_spark_session"_a.none(),
                      "Give the storage settings of a connection (None for a kind without any): keys prefixed for\n"
                      "a Spark configuration when `for_initial_spark_session`, plain Hadoop keys otherwise.")
        .staticmethod("is_spark_active_on_worker", &is_spark_active_on_worker,
                      "Tell whether a Spark session of any process answers on this worker.")
        .staticmethod("generate_secret", &generate_secret, "length"_a.none() = 32,
                      "Give a new random secret of `length` bytes, in hexadecimal.")
        .staticmethod("_calculate_spark_memory_request", &calculate_spark_memory_request, "target_total_mb"_a)
        .staticmethod("update_hadoop_conf", &update_hadoop_conf, "conf_dict"_a.none(),
                      "Write plain Hadoop storage settings (get_hadoop_conf_dict's form for a running session) into\n"
                      "the session's Hadoop configuration, creating the session first when there is none; give it.")
        .staticmethod("update_dist_engine_job_description", &update_dist_engine_job_description, "desc"_a.none(),
                      "Give the jobs the session runs next the description `desc`; AssertionError without a session.")
        .staticmethod("delete_session", &delete_session,
                      "Stop the cached Spark session and forget it, so that the next get_or_create_session builds a\n"
                      "new one; a failure to stop is logged, not raised.");
}

}  // namespace nvx::engine_assist
