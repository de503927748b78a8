// sampling: SamplingSettings, how a load samples rows and which data-frame
// engine runs it. Connection and engine configurations come from api_base and
// the run-time context from core_scope, both looked up when an operation needs
// them; the module writes its one message to standard output and holds no logger.
#include "nvx/nvx.hpp"

namespace nvx::sampling {

namespace {

nb::handle Module;

nb::object none() { return nb::none(); }
nb::object api_base(const char* name) { return import_attr("norvanecore.api_base", name); }

// The fields in their order; the constructor's parameters after self.
constexpr const char* fields[] = {"sampling_method", "sample_size_worker",    "sample_size_app",
                                  "total_rows",      "total_rows_is_estimated", "total_size_in_bytes",
                                  "engine",          "run_steps_only_on_cloud", "prefer_db_api",
                                  "chunk_size"};


// `a + b` with Python's rules: a text joined to a value that is no text fails.
nb::object add(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_Add(a.ptr(), b.ptr()));
    if (!r) throw nb::python_error();
    return r;
}

bool is_auto_engine(nb::handle engine) { return engine.is_none() || equals(engine, global("NVXEng").attr("AUTO")); }

nb::object init(const Args& a) {
    // Extra positional and named arguments are accepted and ignored.
    for (size_t i = 0; i < std::size(fields); ++i) nb::setattr(a[0], fields[i], a[i + 1]);
    return none();
}

nb::object create_from_dict(const Args& a) {
    nb::object record = a[0]();
    nb::object deserialize = global("NvxDeserializer").attr("deserialize");
    for (const char* field : fields) {
        if (std::string_view(field) == "engine")
            deserialize(record, a[1], field, "enum_class"_a = global("NVXEng"));
        else
            deserialize(record, a[1], field);
    }
    return record;
}

nb::object eq(const Args& a) {
    if (!is_instance(a[1], global("SamplingSettings"))) return nb::bool_(false);
    for (const char* field : fields)
        if (!equals(a[0].attr(field), a[1].attr(field))) return nb::bool_(false);
    return nb::bool_(true);
}

nb::object to_text(const Args& a) {
    nb::handle self = a[0];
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
        if (!is_auto_engine(engine) && !equals(engine, global("NVXEng").attr("PANDAS")))
            out = add(add(out, nb::str(", Engine:")), engine);
        return out;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        print_line(Stream::out, (Text() << "ERROR: Could not create sampling settings string " << e.value()).done());
        return nb::str("?");
    }
}

nb::object update_conn_conf(const Args& a) {
    nb::handle self = a[0], conf = a[1];
    nb::setattr(conf, "sampling_method", self.attr("sampling_method"));
    nb::setattr(conf, "sample_size", self.attr("sample_size_worker"));
    nb::setattr(conf, "sample_size_app", self.attr("sample_size_app"));
    if (is_instance(conf, api_base("RelationalConnConf"))) {
        nb::setattr(conf, "prefer_db_api", self.attr("prefer_db_api"));
        nb::setattr(conf, "chunk_size", self.attr("chunk_size"));
    } else if (is_instance(conf, api_base("LocalDatasetConnConf"))) {
        nb::setattr(conf, "sample_size", self.attr("sample_size_app"));
    }
    return nb::borrow(conf);
}

nb::object create_from_conn_conf(const Args& a) {
    nb::handle cls = a[0], conf = a[1];
    nb::object record = cls("sampling_method"_a = conf.attr("sampling_method"),
                            "sample_size_worker"_a = conf.attr("sample_size"),
                            "sample_size_app"_a = conf.attr("sample_size_app"));
    if (is_instance(conf, api_base("RelationalConnConf"))) {
        nb::setattr(record, "prefer_db_api", conf.attr("prefer_db_api"));
        nb::setattr(record, "chunk_size", conf.attr("chunk_size"));
    }
    if (truthy(a[2])) record = record.attr("configure_auto")(conf);
    return record;
}

nb::object configure_auto(const Args& a) {
    nb::object copy = import_attr("copy", "copy")(a[0]);
    if (copy.attr("sampling_method").is_none()) {
        nb::handle conf = a[1];
        bool sampled_source = is_instance(conf, api_base("LocalDatasetConnConf")) ||
                              is_instance(conf, api_base("RelationalConnConf"));
        nb::setattr(copy, "sampling_method", nb::str(sampled_source ? "RANDOM" : "TOP"));
        nb::object size = global("CoreSpec").attr("SAMPLING_SIZE_DEFAULT_WORKER");
        if (copy.attr("sample_size_worker").is_none()) nb::setattr(copy, "sample_size_worker", size);
        if (copy.attr("sample_size_app").is_none()) nb::setattr(copy, "sample_size_app", size);
    }
    if (is_auto_engine(copy.attr("engine"))) {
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

nb::object to_description_text(const Args& a) {
    nb::handle self = a[0];
    nb::list parts;
    nb::object method = self.attr("sampling_method");
    if (!method.is_none()) {
        if (equals(method, nb::str("ALL"))) {
            parts.append(nb::str("All rows"));
        } else {
            nb::object app = rows_text(self.attr("sample_size_app"));
            nb::object worker_size = self.attr("sample_size_worker");
            nb::str rows = worker_size.is_none()
                               ? (Text() << app << " rows").done()
                               : (Text() << rows_text(worker_size) << " worker rows, view " << app << " rows in the app")
                                     .done();
            parts.append((Text() << method.attr("capitalize")() << " " << rows).done());
        }
    }
    nb::object engine = self.attr("engine");
    if (!is_auto_engine(engine)) parts.append((Text() << "Data Engine: " << engine.attr("name")).done());
    nb::object db_api = self.attr("prefer_db_api");
    if (!db_api.is_none()) parts.append(nb::str(truthy(db_api) ? "SQL Driver: DB API" : "SQL Driver: SQL Alchemy"));
    nb::object chunk = self.attr("chunk_size");
    if (!chunk.is_none()) parts.append((Text() << "SQL chunk: " << chunk << " rows").done());
    if (nb::len(parts) == 0) return nb::str("");
    return (Text() << "Sampling: " << nb::str(", ").attr("join")(parts)).done();
}

nb::object create_eng_conf(const Args& a) {
    static constexpr std::pair<const char*, const char*> kinds[] = {
        {"AUTO", "AutoEngConf"},   {"PANDAS", "PandasEngConf"},         {"DASK", "DaskEngConf"},
        {"RAPIDS", "RapidsEngConf"}, {"RAPIDS_DASK", "RapidsDaskEngConf"}, {"SPARK", "SparkEngConf"}};
    nb::object engine = a[0].attr("engine");
    nb::object engines = global("NVXEng");
    for (const auto& [member, kind] : kinds)
        if (equals(engine, engines.attr(member))) return api_base(kind)();
    return api_base("AutoEngConf")();
}

void define(nb::module_& m) {
    ClassStatement c(m, "SamplingSettings");
    c.def("__init__",
          {req("self"), opt_none("sampling_method"), opt_none("sample_size_worker"), opt_none("sample_size_app"),
           opt_none("total_rows"), opt_none("total_rows_is_estimated"), opt_none("total_size_in_bytes"),
           opt("engine", global("NVXEng").attr("AUTO")), opt("run_steps_only_on_cloud", nb::bool_(false)),
           opt_none("prefer_db_api"), opt_none("chunk_size"), rest("args"), rest_keywords("kwargs")},
          {{"sampling_method", "Optional[str]"},
           {"sample_size_worker", "Optional[int]"},
           {"sample_size_app", "Optional[int]"},
           {"total_rows", "Optional[int]"},
           {"total_rows_is_estimated", "Optional[bool]"},
           {"total_size_in_bytes", "Optional[int]"},
           {"engine", "Optional[NVXEng]"},
           {"run_steps_only_on_cloud", "bool"},
           {"prefer_db_api", "Optional[bool]"},
           {"chunk_size", "Optional[int]"}},
          &init)
        .def("create_from_dict", {req("cls"), req("sampling_settings_dict")},
             {{"sampling_settings_dict", "dict"}, {"return", "'SamplingSettings'"}}, &create_from_dict,
             Kind::class_method)
        .def("__eq__", {req("self"), req("o")}, {{"return", "bool"}}, &eq)
        .def("__str__", {req("self")}, {{"return", "str"}}, &to_text)
        .def("update_conn_conf", {req("self"), req("conn_conf")}, {{"conn_conf", "ConnConf"}, {"return", "ConnConf"}},
             &update_conn_conf)
        .def("create_from_conn_conf", {req("cls"), req("conn_conf"), opt("configure_auto", nb::bool_(true))},
             {{"conn_conf", "ConnConf"}, {"configure_auto", "bool"}, {"return", "'SamplingSettings'"}},
             &create_from_conn_conf, Kind::class_method)
        .def("configure_auto", {req("self"), req("conn_conf")},
             {{"conn_conf", "ConnConf"}, {"return", "'SamplingSettings'"}}, &configure_auto)
        .def("to_description_text", {req("self")}, {{"return", "str"}}, &to_description_text)
        .def("create_eng_conf", {req("self")}, {{"return", "EngConf"}}, &create_eng_conf);
    c.bind();
}

}  // namespace

}  // namespace nvx::sampling

NVX_MODULE(sampling, m) {
    nvx::sampling::Module = m;
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "NVXEng", "NvxDeserializer"});
    nvx::sampling::define(m);
}
