// EngineAssist (the dispatch by engine) and the engines facade.
#include "preparation/engine_assist/engine_assist.hpp"

namespace nvx::engine_assist {

// Picks the helper that supplies a process's compute session from the engine type, and remembers
// the configuration of the distributed engine that was started. get_or_create_session asks the
// helper first and then writes the configuration to a class attribute of EngineAssist; the engine
// queries and the job description read it back from there. The facade turns a user's connection
// argument into a parsed configuration and enters through the same dispatch, while its delete goes
// straight to SparkHelper.
static nb::object eng(const char* member) { return global("NVXEng").attr(member); }
static nb::object assist_cls() { return global("EngineAssist"); }

// ---------------------------------------------------------------------------
// EngineAssist
// ---------------------------------------------------------------------------

static bool is_distributed_engine() { return !assist_cls().attr("_worker_singleton_dist_eng_conf").is_none(); }

// Asking for the type while nothing is recorded fails the check, so a caller asks
// is_distributed_engine first, as the job description below does.
static nb::object get_distributed_eng_type() {
    nb::object conf = assist_cls().attr("_worker_singleton_dist_eng_conf");
    check(!conf.is_none());
    return conf.attr("eng_type");
}

// There are three outcomes: None for no configuration or a local engine, the helper's session for
// a routed engine, and NotImplementedError for any other type. Only the second changes the record,
// and a later call for another engine replaces it.
static nb::object get_or_create_session(nb::handle eng_conf, nb::handle conn_conf, nb::handle extra_conf_dict,
                                        nb::handle user_conf_dict, nb::handle executing_in_user_session) {
    if (eng_conf.is_none()) return nb::none();
    nb::object eng_type = eng_conf.attr("eng_type");
    for (const char* local : {"AUTO", "PANDAS", "RAPIDS"})
        if (eng_type.equal(eng(local))) return nb::none();

    eng_type = eng_conf.attr("eng_type");
    static const std::pair<const char*, const char*> routes[] = {
        {"SPARK", "SparkHelper"}, {"DASK", "DaskHelper"}, {"RAPIDS_DASK", "RapidsDaskHelper"}};
    for (auto [member, helper] : routes) {
        if (!eng_type.equal(eng(member))) continue;
        // The helper is asked on every call, even when the same engine is already recorded;
        // reusing a running session is the helper's own matter. The arguments go by keyword, so
        // each helper has to accept exactly these names, used or not.
        nb::object session = global(helper).attr("get_or_create_session")(
            "conn_conf"_a = conn_conf, "extra_conf_dict"_a = extra_conf_dict, "user_conf_dict"_a = user_conf_dict,
            "executing_in_user_session"_a = executing_in_user_session);
        // Recorded only once the engine runs: a refused or failed start must
        // not make the process look as if it had a distributed engine.
        assist_cls().attr("_worker_singleton_dist_eng_conf") = eng_conf;
        return session;
    }
    // Reached when the type is in neither list above. A new engine needs an entry in one of them,
    // and a routed one also needs its entry in update_dist_engine_job_description's table.
    raise_text(PyExc_NotImplementedError,
               (Text() << "Creating session for " << eng_type << " is not implemented").done());
}

// A label that cannot be set is logged and the caller carries on; for SPARK that covers the
// helper's failed check when it holds no session. The two queries go through the Python class, so
// a replaced method is the one that runs.
static void update_dist_engine_job_description(nb::handle desc) {
    nb::object cls = assist_cls();
    try {
        if (!truthy(cls.attr("is_distributed_engine")())) return;
        nb::object eng_type = cls.attr("get_distributed_eng_type")();
        static const std::pair<const char*, const char*> routes[] = {
            {"SPARK", "SparkHelper"}, {"DASK", "DaskHelper"}, {"RAPIDS_DASK", "RapidsDaskHelper"}};
        for (auto [member, helper] : routes)
            if (eng_type.equal(eng(member))) {
                global(helper).attr("update_dist_engine_job_description")(desc);
                return;
            }
        // get_or_create_session records only routed types, so this is met when the record was set
        // some other way or the two tables differ.
        core_log.warning("Job description code not implemented for %s", nb::str(eng_type));
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        core_log.error("Could not update distributed engine description", exc_info(e));
    }
}

void define_dispatch(nb::module_& m) {
    nb::dict annotations;
    // EngConf must already be bound in the module, because it is read while the class is being
    // built. The helper classes are looked up only when a method runs.
    annotations["_worker_singleton_dist_eng_conf"] = global("Optional")[global("EngConf")];
    ClassBuilder(m, "EngineAssist", nb::tuple(), nb::handle(),
                 "Gets the distributed compute session of a process's data-frame engine and labels its work.")
        .attr("__annotations__", annotations)
        .attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .attr("_worker_singleton_dist_eng_conf", nb::none())
        .staticmethod("is_distributed_engine", &is_distributed_engine,
                      "Tell whether a distributed engine's configuration has been recorded in this process.")
        .staticmethod("get_distributed_eng_type", &get_distributed_eng_type,
                      "Give the NVXEng of the recorded distributed engine; AssertionError when none is recorded.")
        .staticmethod(
            "get_or_create_session", &get_or_create_session, "eng_conf"_a.none(), "conn_conf"_a.none() = nb::none(),
            "extra_conf_dict"_a.none() = nb::none(), "user_conf_dict"_a.none() = nb::none(),
            "executing_in_user_session"_a.none() = true,
            "Give the session of the engine `eng_conf` names: the Spark session for SPARK, a Dask client for\n"
            "DASK and RAPIDS_DASK (the configuration then recorded as the process's distributed engine);\n"
            "None for the other engines or no configuration. The other arguments go to the engine's helper.")
        .staticmethod("update_dist_engine_job_description", &update_dist_engine_job_description, "desc"_a.none(),
                      "Give the recorded distributed engine's next jobs the description `desc`; never raises (a\n"
                      "failure is logged).");
}

// ---------------------------------------------------------------------------
// engines
// ---------------------------------------------------------------------------

static nb::object get_spark_session(nb::handle conn_conf, nb::handle extra_spark_conf, nb::args, nb::kwargs) {
    // Checked before conn_conf is looked at, so off a worker no file is read and no connection is
    // parsed.
    if (!truthy(global("core_scope_glbl").attr("is_worker")))
        raise(PyExc_SystemError,
              "Norvane AI Spark sessions require a Norvane AI Worker. Please run this code on a Worker.");
    nb::object parsed = nb::none();
    // None, an empty text and an empty dictionary all count as no connection, and parsed stays
    // None. A text that names no existing path, such as a JSON string, goes to the factory as it
    // stands.
    if (truthy(conn_conf)) {
        nb::object value = nb::borrow(conn_conf);
        // A path that exists is read; its errors reach the caller as they are.
        if (PyUnicode_Check(value.ptr()) && path_exists(value)) value = read_text(value);
        try {
            parsed = global("ConnConfFactory").attr("create_or_get")(value);
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            raise_from(PyExc_ValueError, "Could not parse the connection param conn_conf", e.value());
        }
    }
    // The user's settings travel as user_conf_dict, not extra_conf_dict. SparkHelper applies the
    // two at different points, so a setting given here yields to the fixed UI port and the
    // distributed settings.
    return assist_cls().attr("get_or_create_session")(global("SparkEngConf")(), "conn_conf"_a = parsed,
                                                      "user_conf_dict"_a = extra_spark_conf,
                                                      "executing_in_user_session"_a = true);
}

static void delete_spark_session(nb::args, nb::kwargs) { global("SparkHelper").attr("delete_session")(); }

static const char* kGetSparkDoc =
    "Creates Spark Session\n"
    "\n"
    ":param conn_conf: Optional Data connection config as a dictionary, json string or path to a json file\n"
    ":param extra_spark_conf: Optional extra spark session settings\n"
    ":return: Spark Session object";

void define_facade(nb::module_& m) {
    ClassBuilder(m, "engines", nb::tuple(), nb::handle(),
                 "Convenience class to manage data engines such as Spark. It wraps and simplifies the classes of "
                 "the engine_assist module.")
        .method("__init__", &refuse_facade_instance)
        .staticmethod("get_spark_session", &get_spark_session, "conn_conf"_a.none() = nb::none(),
                      "extra_spark_conf"_a.none() = nb::none(), "args"_a, "kwargs"_a, kGetSparkDoc)
        .staticmethod("delete_spark_session", &delete_spark_session, "args"_a, "kwargs"_a,
                      "Deletes the Spark session Norvane AI created.\n\n:return: None");
}

}  // namespace nvx::engine_assist
