// sampling: SamplingSettings, how a load samples rows and which data-frame
// engine runs it. A class statement, so its __eq__ leaves it unhashable as a
// class statement does; the constructor takes *args, **kwargs and ignores them.
// It loads only core_spec: connection and engine configurations (api_base), the
// run-time context (core_scope_glbl) and util.NumberFormatUtil are looked up when
// an operation needs them. Text forms join with Python's +, so a value that is no
// text fails as Python fails there (the text form then prints its one error line
// and gives "?"). The module writes its one message to standard output and holds
// no logger.
#include "nvx/nvx.hpp"

namespace nvx::sampling {

namespace {

// Carries the choice of how many rows a load takes, by which method and on which engine, between
// stored dictionaries, connection configurations and engine configurations. A record starts from
// the constructor, a dictionary or a connection configuration; configure_auto then returns a copy
// with the open choices filled in, and update_conn_conf or create_eng_conf hands the result on.
// Until that step None, or AUTO for the engine, stands for a choice not made yet. create_from_dict
// and __eq__ walk the shared list of fields, so a new field has to be added there as well as in
// the constructor.
nb::object none() { return nb::none(); }
nb::object api_base(const char* name) { return import_attr("norvanecore.api_base", name); }

// The fields in their order; the constructor's parameters after self.
constexpr const char* fields[] = {"sampling_method", "sample_size_worker",      "sample_size_app",
                                  "total_rows",      "total_rows_is_estimated", "total_size_in_bytes",
                                  "engine",          "run_steps_only_on_cloud", "prefer_db_api",
                                  "chunk_size"};

// `a + b` with Python's rules: a text joined to a value that is no text fails.
nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// None counts as AUTO, so a record whose engine was cleared behaves like a default one in both
// text forms and in configure_auto.
bool is_auto_engine(nb::handle engine) { return engine.is_none() || equals(engine, global("NVXEng").attr("AUTO")); }

// Stores each value unchecked and unconverted, so that None stays visible as "not chosen".
// configure_auto tests the method and the sizes for None; a substitute default put in here would
// keep it from choosing.
NVX_DEF(init, "", (self), (sampling_method, "Optional[str]", nvx::none_value),
        (sample_size_worker, "Optional[int]", nvx::none_value), (sample_size_app, "Optional[int]", nvx::none_value),
        (total_rows, "Optional[int]", nvx::none_value), (total_rows_is_estimated, "Optional[bool]", nvx::none_value),
        (total_size_in_bytes, "Optional[int]", nvx::none_value),
        (engine, "Optional[NVXEng]", global("NVXEng").attr("AUTO")), (run_steps_only_on_cloud, "bool", false),
        (prefer_db_api, "Optional[bool]", nvx::none_value), (chunk_size, "Optional[int]", nvx::none_value),
        (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    // Extra positional and named arguments are accepted and ignored.
    nb::setattr(self, "sampling_method", sampling_method);
    nb::setattr(self, "sample_size_worker", sample_size_worker);
    nb::setattr(self, "sample_size_app", sample_size_app);
    nb::setattr(self, "total_rows", total_rows);
    nb::setattr(self, "total_rows_is_estimated", total_rows_is_estimated);
    nb::setattr(self, "total_size_in_bytes", total_size_in_bytes);
    nb::setattr(self, "engine", engine);
    nb::setattr(self, "run_steps_only_on_cloud", run_steps_only_on_cloud);
    nb::setattr(self, "prefer_db_api", prefer_db_api);
    nb::setattr(self, "chunk_size", chunk_size);
    return none();
}

// Starts from cls() so that the fields hold their constructor defaults before deserialize goes
// through the dictionary, with the attribute name doubling as the key.
NVX_DEF(create_from_dict, "'SamplingSettings'", (cls), (sampling_settings_dict, "dict")) {
    nb::object record = cls();
    nb::object deserialize = global("NvxDeserializer").attr("deserialize");
    for (const char* field : fields) {
        if (std::string_view(field) == "engine")
            deserialize(record, sampling_settings_dict, field, "enum_class"_a = global("NVXEng"));
        else deserialize(record, sampling_settings_dict, field);
    }
    return record;
}

// Stops at the first field that differs. An object of another type gives False rather than
// NotImplemented, so Python does not go on to ask the other operand.
NVX_DEF(eq, "bool", (self), (o)) {
    if (!is_instance(o, global("SamplingSettings"))) return nb::bool_(false);
    for (const char* field : fields)
        if (!equals(self.attr(field), o.attr(field))) return nb::bool_(false);
    return nb::bool_(true);
}

// Builds the text piece by piece: method "TOP" with 1000 estimated rows gives "Method: TOP, Total
// Rows: ~ 1000", and no method gives "Method: AUTO". A total of None or 0 is left out, as are the
// AUTO and PANDAS engines.
NVX_DEF(to_text, "str", (self)) {
    try {
        nb::object method = self.attr("sampling_method");
        nb::object out = add(nb::str("Method: "), truthy(method) ? method : nb::object(nb::str("AUTO")));
        nb::object total = self.attr("total_rows");
        if (truthy(total)) {
            out = add(out, nb::str(", Total Rows: "));
            if (truthy(self.attr("total_rows_is_estimated"))) out = add(out, nb::str("~ "));
            out = add(out, str(total));
        }
        nb::object engine = self.attr("engine");
        // The engine is joined by add and not formatted, so a value that cannot be added to a str
        // raises and ends in the handler below.
        if (!is_auto_engine(engine) && !equals(engine, global("NVXEng").attr("PANDAS")))
            out = add(add(out, nb::str(", Engine:")), engine);
        return out;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        print_line(Stream::out, (Text() << "ERROR: Could not create sampling settings string " << e.value()).done());
        return nb::str("?");
    }
}

// Changes conn_conf in place. The worker size goes under the name sample_size, which is also where
// create_from_conn_conf reads it.
NVX_DEF(update_conn_conf, "ConnConf", (self), (conn_conf, "ConnConf")) {
    nb::handle conf = conn_conf;
    nb::setattr(conf, "sampling_method", self.attr("sampling_method"));
    nb::setattr(conf, "sample_size", self.attr("sample_size_worker"));
    nb::setattr(conf, "sample_size_app", self.attr("sample_size_app"));
    if (is_instance(conf, api_base("RelationalConnConf"))) {
        nb::setattr(conf, "prefer_db_api", self.attr("prefer_db_api"));
        nb::setattr(conf, "chunk_size", self.attr("chunk_size"));
    } else if (is_instance(conf, api_base("LocalDatasetConnConf"))) {
        // Replaces the worker size written above, so it must stay after that assignment. With a
        // worker size of 5000 and an app size of 200, both attributes end at 200, and a record
        // read back from this configuration has 200 as its worker size.
        nb::setattr(conf, "sample_size", self.attr("sample_size_app"));
    }
    return nb::borrow(conf);
}

NVX_DEF(create_from_conn_conf, "'SamplingSettings'", (cls), (conn_conf, "ConnConf"), (configure_auto, "bool", true)) {
    nb::handle conf = conn_conf;
    nb::object record =
        cls("sampling_method"_a = conf.attr("sampling_method"), "sample_size_worker"_a = conf.attr("sample_size"),
            "sample_size_app"_a = conf.attr("sample_size_app"));
    // Only relational configurations are asked for these two; for other sources the record keeps
    // the constructor's None.
    if (is_instance(conf, api_base("RelationalConnConf"))) {
        nb::setattr(record, "prefer_db_api", conf.attr("prefer_db_api"));
        nb::setattr(record, "chunk_size", conf.attr("chunk_size"));
    }
    // The configuration is passed along because its type decides the method. The result is a copy,
    // so it has to be assigned back to record.
    if (truthy(configure_auto)) record = record.attr("configure_auto")(conf);
    return record;
}

// Works on a shallow copy and settles method and engine independently: a method already chosen
// does not keep an AUTO engine from being resolved.
NVX_DEF(configure_auto, "'SamplingSettings'", (self), (conn_conf, "ConnConf")) {
    nb::object copy = import_attr("copy", "copy")(self);
    // Sizes are filled in only together with the method. A record with "TOP" and no sizes keeps
    // both as None, while one with no method and a worker size of 500 keeps the 500 and gets the
    // default for the app size alone.
    if (copy.attr("sampling_method").is_none()) {
        nb::handle conf = conn_conf;
        bool sampled_source =
            is_instance(conf, api_base("LocalDatasetConnConf")) || is_instance(conf, api_base("RelationalConnConf"));
        nb::setattr(copy, "sampling_method", nb::str(sampled_source ? "RANDOM" : "TOP"));
        nb::object size = global("CoreSpec").attr("SAMPLING_SIZE_DEFAULT_WORKER");
        if (copy.attr("sample_size_worker").is_none()) nb::setattr(copy, "sample_size_worker", size);
        if (copy.attr("sample_size_app").is_none()) nb::setattr(copy, "sample_size_app", size);
    }
    if (is_auto_engine(copy.attr("engine"))) {
        // Read anew on each call, so the same record can resolve to SPARK in one process and to
        // PANDAS in another.
        bool distributed = truthy(import_attr("norvanecore.core_scope", "core_scope_glbl").attr("distributed_worker"));
        nb::setattr(copy, "engine", global("NVXEng").attr(distributed ? "SPARK" : "PANDAS"));
    }
    return copy;
}

nb::object rows_text(nb::handle rows) {
    if (rows.is_none()) return nb::str("?");
    return import_attr("norvanecore.util", "NumberFormatUtil")
        .attr("rows_to_text")(rows, "estimated"_a = false, "long_text"_a = false);
}

// Collects the parts that are set and adds the prefix only when there is at least one: a record
// with just a chunk_size of 500 gives "Sampling: SQL chunk: 500 rows".
NVX_DEF(to_description_text, "str", (self)) {
    nb::list parts;
    nb::object method = self.attr("sampling_method");
    if (!method.is_none()) {
        if (equals(method, nb::str("ALL"))) {
            parts.append(nb::str("All rows"));
        } else {
            nb::object app = rows_text(self.attr("sample_size_app"));
            nb::object worker_size = self.attr("sample_size_worker");
            // Without a worker size a single count is shown. With one, both are, and an unset app
            // size then reads "view ? rows in the app".
            nb::str rows =
                worker_size.is_none()
                    ? (Text() << app << " rows").done()
                    : (Text() << rows_text(worker_size) << " worker rows, view " << app << " rows in the app").done();
            parts.append((Text() << method.attr("capitalize")() << " " << rows).done());
        }
    }
    nb::object engine = self.attr("engine");
    if (!is_auto_engine(engine)) parts.append((Text() << "Data Engine: " << engine.attr("name")).done());
    nb::object db_api = self.attr("prefer_db_api");
    // None is no preference and adds nothing, while False is a choice of its own and names SQL
    // Alchemy.
    if (!db_api.is_none()) parts.append(nb::str(truthy(db_api) ? "SQL Driver: DB API" : "SQL Driver: SQL Alchemy"));
    nb::object chunk = self.attr("chunk_size");
    if (!chunk.is_none()) parts.append((Text() << "SQL chunk: " << chunk << " rows").done());
    if (nb::len(parts) == 0) return nb::str("");
    return (Text() << "Sampling: " << nb::str(", ").attr("join")(parts)).done();
}

// Tries the table in order and calls the class paired with the first equal member, so each call
// gives a new object. A new engine needs a row here, or it gets the AUTO configuration.
NVX_DEF(create_eng_conf, "EngConf", (self)) {
    static constexpr std::pair<const char*, const char*> kinds[] = {
        {"AUTO", "AutoEngConf"},     {"PANDAS", "PandasEngConf"},          {"DASK", "DaskEngConf"},
        {"RAPIDS", "RapidsEngConf"}, {"RAPIDS_DASK", "RapidsDaskEngConf"}, {"SPARK", "SparkEngConf"}};
    nb::object engine = self.attr("engine");
    nb::object engines = global("NVXEng");
    for (const auto& [member, kind] : kinds)
        if (equals(engine, engines.attr(member))) return api_base(kind)();
    return api_base("AutoEngConf")();
}

void define(nb::module_& m) {
    ClassStatement c(m, "SamplingSettings", {},
                     "How a dataset is cut down when it is loaded into a worksheet, and which engine prepares it.\n\n"
                     "Fields (each optional, stored as given): sampling_method (\"ALL\", \"TOP\", \"RANDOM\",\n"
                     "\"BOTTOM\"; None is automatic), sample_size_worker, sample_size_app, total_rows,\n"
                     "total_rows_is_estimated, total_size_in_bytes, engine (an NVXEng, AUTO by default),\n"
                     "run_steps_only_on_cloud, prefer_db_api and chunk_size (SQL sources).");
    c.def("__init__", "init"_def)
        .def("create_from_dict", Kind::class_method,
             "Build a record from its stored form, a mapping keyed by the field names (\"engine\" read as an\n"
             "NVXEng, any case); a field missing or of the wrong kind keeps its default.")
        .def("__eq__", "eq"_def)
        .def("__str__", "to_text"_def)
        .def("update_conn_conf",
             "Write the sampling choices into `conn_conf` (method and sizes; a relational source's driver and\n"
             "chunk too) and return that same configuration; unset fields clear the configuration's.")
        .def("create_from_conn_conf", Kind::class_method,
             "Build a record from the sampling choices a connection configuration keeps; with `configure_auto`\n"
             "(the default) give it resolved by configure_auto(conn_conf).")
        .def("configure_auto",
             "Give a copy with what is still automatic resolved: no method becomes \"RANDOM\" for local and\n"
             "relational sources (\"TOP\" for others) with 100000 rows for unset sizes; an AUTO or unset engine\n"
             "becomes SPARK on a distributed worker, PANDAS elsewhere. The record itself is not changed.")
        .def("to_description_text",
             "Give the choices as one line for the user: \"Sampling: \" and the method with its rows, the engine,\n"
             "the SQL driver and chunk, those set; the empty text when none is.")
        .def("create_eng_conf",
             "Give a new engine configuration of the record's engine (AutoEngConf for AUTO or any other value).");
    c.bind();
}

}  // namespace

}  // namespace nvx::sampling

NVX_MODULE(sampling, m) {
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "NVXEng", "NvxDeserializer"});
    nvx::sampling::define(m);
}
