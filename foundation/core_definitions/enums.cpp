// NVXEng and NVXConn with their look-ups.
#include "foundation/core_definitions/core_spec.hpp"

namespace nvx::core_spec {

// Defines the data frame engines and the connection types as Python enumerations, together with
// the look-ups that go with them. An engine is found from the module-qualified class name of a
// frame, by prefix, and the last answer is cached against the class so that repeated calls skip
// the string work. The connection types all come from one table of rows, which supplies the
// members and their two flags; the tables of display names and icons refer to those members and
// share one search routine. The engine cache lives in function statics without a lock, so callers
// must hold the GIL.
static std::string full_class_name(nb::handle o) {
    nb::handle cls = (PyObject*)Py_TYPE(o.ptr());
    nb::object module = getattr_or(cls, "__module__", nb::none());
    std::string name = utf8(cls.attr("__name__"));
    if (module.is_none() || utf8(module) == "builtins") return name;
    return utf8(module) + "." + name;
}

// The class as its defining module names it, for messages: pandas 3 re-exports
// its public classes under __module__ "pandas" and keeps the defining module
// in the class's own _module_source, so the message stays what it was.
static std::string defining_class_name(nb::handle o) {
    nb::handle cls = (PyObject*)Py_TYPE(o.ptr());
    // PyType_GetDict returns a new reference, which `own` releases at the end. It has to outlive
    // `source`, which is only borrowed from this dictionary.
    nb::object own = checked(PyType_GetDict((PyTypeObject*)cls.ptr()));  // not a subclass's inherited one
    // A null result means either a missing key or an error during the look-up; only PyErr_Occurred
    // tells the two apart.
    PyObject* source = PyDict_GetItemWithError(own.ptr(), nb::str("_module_source").ptr());
    if (!source && PyErr_Occurred()) throw nb::python_error();
    if (!source || !PyUnicode_Check(source)) return full_class_name(o);
    // A class Series with _module_source "pandas.core.series" is reported as
    // "pandas.core.series.Series", even though its __module__ says "pandas".
    return utf8(nb::handle(source)) + "." + utf8(cls.attr("__name__"));
}

// The engine member a frame class's full name gives, or null.
static const char* engine_member(nb::handle df) {
    // Order matters, because the test is for a prefix: "dask_cudf.core.DataFrame" also starts with
    // "dask", so the dask_cudf row has to come before the dask row or such frames would be taken
    // for DASK. A new prefix that begins with an existing one must likewise go above it.
    static const std::pair<const char*, const char*> rules[] = {
        {"pandas", "PANDAS"}, {"dask_cudf", "RAPIDS_DASK"}, {"dask", "DASK"}, {"cudf", "RAPIDS"}, {"pyspark", "SPARK"}};
    std::string name = full_class_name(df);
    // Both conditions are needed. "pandas.core.frame.DataFrame" passes, while
    // "pandas.core.series.Series" has the right prefix but no "DataFrame" in it and gives null.
    bool is_frame = name.find("DataFrame") != std::string::npos;
    for (const auto& [prefix, member] : rules)
        if (is_frame && name.rfind(prefix, 0) == 0) return member;
    return nullptr;
}

// A heap class's name object (assigning __name__ replaces it), or null for a static class.
static PyObject* name_object(PyTypeObject* type) {
    // The flag is tested before the cast because only heap types are laid out as PyHeapTypeObject;
    // a static type has no ht_name field to read. The pointer returned is borrowed from the type.
    return PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ? reinterpret_cast<PyHeapTypeObject*>(type)->ht_name : nullptr;
}

// Every step asks this of its frame. The member of the last class is kept
// while the class is unchanged: a class of the plain metaclass whose version
// tag is the same (assigning __module__, or anything its namespace holds, gives
// it a new one) and whose name is the same object (3.13 keeps the version tag
// when __name__ is assigned). The class and its name are held, so no other
// class or name can take their place.
static nb::object get_eng(nb::handle engines, nb::handle df) {
    // A cache of a single entry: frames of two classes used in turn replace each other's entry,
    // which costs time but gives the same answers. The three object pointers each own a reference.
    static PyTypeObject* last = nullptr;
    static unsigned int last_version = 0;
    static PyObject* last_member = nullptr;  // interned
    static PyObject* last_name = nullptr;
    PyTypeObject* type = Py_TYPE(df.ptr());
    // A metaclass other than type can compute __module__ or __name__ itself, so a change there
    // need not show in the version tag. Such classes take the full path at every call.
    const bool plain = Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type);
    // A tag of 0 means that the type has no valid version, so it must never count as a match. The
    // member is still fetched from the enumeration here: the cache keeps its name, not the member
    // object.
    if (plain && type == last && last_version != 0 && type->tp_version_tag == last_version &&
        name_object(type) == last_name)
        return engines.attr(nb::handle(last_member));
    if (const char* member = engine_member(df)) {
        nb::object text = checked(PyUnicode_InternFromString(member));
        // Asks for a valid tag before anything is recorded. When CPython cannot assign one the
        // call returns 0, the cache is left as it was, and the engine found is still returned
        // below.
        if (plain && PyUnstable_Type_AssignVersionTag(type)) {
            // The new reference is taken before the old one is dropped. When the same class comes
            // back with a new version, `type` and `last` are one object, and this order keeps its
            // count from reaching zero in between.
            PyObject* held = Py_NewRef(reinterpret_cast<PyObject*>(type));
            if (last) Py_DECREF(reinterpret_cast<PyObject*>(last));
            last = reinterpret_cast<PyTypeObject*>(held);
            last_version = type->tp_version_tag;
            // Py_XSETREF puts the new pointer in place before it releases the old one, and accepts
            // the null that is there on the first call.
            Py_XSETREF(last_member, Py_NewRef(text.ptr()));
            // Null for a static class, hence Py_XNewRef. The comparison above then matches null
            // with null, leaving the type and its version to decide.
            Py_XSETREF(last_name, Py_XNewRef(name_object(type)));
        }
        return engines.attr(text);
    }
    // Reached only when no rule matched; nothing is cached for such a class, so the next call goes
    // through the rules again. The name shown comes from defining_class_name, while the rules were
    // tested against full_class_name, so the two can differ.
    raise(PyExc_AttributeError, "DataFrame type " + defining_class_name(df) +
                                    " unknown.\nPlease use Pandas, DASK, RAPIDS (cudf), RAPIDS+DASK (dask_cudf) or "
                                    "Spark (Pandas compatible) DataFrames");
}

void define_engines(nb::module_& m) {
    EnumBuilder e(m, "NVXEng", EnumBase::str, {"AUTO", "PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"});
    // A handle owns no reference; the get_eng lambda below captures it by value and uses it at
    // each call, so the class has to stay alive as long as the function can be called.
    nb::handle engines = e.cls();
    e.upper_text_form().from_value_any_case();
    e.staticmethod("full_class_name", &full_class_name, "o"_a.none(),
                   "Return the module-qualified name of the class of `o` (without \"builtins.\").")
        .staticmethod(
            "get_eng", [engines](nb::handle df) { return get_eng(engines, df); }, "df"_a.none(),
            "Return the engine of the data frame `df`: PANDAS, DASK, RAPIDS, RAPIDS_DASK or SPARK.\n\n"
            "Raises AttributeError for an object that is no data frame of these engines.");
    document_class(e, "The data-frame engines a step runs on; str() gives the member's value upper-cased.");
}

// --- connection types -------------------------------------------------------

struct ConnRow {
    // Serves as both the name and the value of the NVXConn member, which is what lets conn_row
    // find a row from a member's value.
    const char* member;
    // Two separate flags: S3 has neither, REDSHIFT is relational only, and ATHENA has both.
    bool relational, extension;
};
// The rows are turned into members in this order. A new row also needs an entry in the name and
// icon tables below, or get_name and get_icon_path raise ValueError for that type.
static const ConnRow kConnections[] = {{"LOCAL_DATASET", false, false},
                                       {"WORKER_FILE", false, false},
                                       {"S3", false, false},
                                       {"REDSHIFT", true, false},
                                       {"ATHENA", true, true},
                                       {"SNOWFLAKE", true, false},
                                       {"HIVE", true, true},
                                       {"POSTGRESQL", true, false},
                                       {"MYSQL", true, false},
                                       {"SQLITE", true, false},
                                       {"MSSQL", true, false},
                                       {"ORACLE", true, false},
                                       {"ELASTICSEARCH", true, true},
                                       {"OPENSEARCH", true, true},
                                       {"TRINO", true, false},
                                       {"DREMIO", true, false},
                                       {"HANA", true, true},
                                       {"TERADATA", true, true},
                                       {"DB2", true, true},
                                       {"DYNAMODB", true, true},
                                       {"COCKROACHDB", true, true},
                                       {"CLOUDERA", true, true},
                                       {"CUSTOM_DB", true, false},
                                       {"IN_MEMORY", false, false}};

// Returns a pointer into the static table, which is valid for the life of the process, or null
// when no row has that value. The comparison is exact, including case.
static const ConnRow* conn_row(nb::handle member) {
    std::string value = utf8(member.attr("value"));
    for (const ConnRow& r : kConnections)
        if (value == r.member) return &r;
    return nullptr;
}

// Each member name is resolved on the enumeration while the module loads, so a misspelt one stops
// the import instead of leaving a row that never matches.
static nb::list pairs(nb::handle conn, std::initializer_list<std::pair<const char*, const char*>> rows) {
    nb::list out;
    for (const auto& [member, text_value] : rows) out.append(nb::make_tuple(conn.attr(member), text_value));
    return out;
}

// The second item of the first pair whose member matches; ValueError otherwise.
template <typename Match>
static nb::object lookup(nb::handle table, nb::handle arg, Match match) {
    // An empty or None argument is refused here, before the table is searched, so it does not get
    // the ValueError text below.
    check_that([&] { return truthy(arg); });
    // Rows are tried from the top, so with duplicates the first one counts. nb::borrow gives the
    // caller a reference of its own to the second item.
    for (nb::handle pair : table)
        if (match(pair[0])) return nb::borrow(pair[1]);
    raise_text(PyExc_ValueError, (Text() << arg << " is not a valid connection type").done());
}

void define_connections(nb::module_& m) {
    // Built from kConnections rather than listed again, so the members and the rows that conn_row
    // searches cannot drift apart.
    std::vector<EnumBuilder::Member> members;
    for (const ConnRow& r : kConnections) members.push_back({r.member, nb::str(r.member)});
    EnumBuilder c(m, "NVXConn", EnumBase::str, members);
    nb::handle conn = c.cls();
    c.upper_text_form().from_value_any_case();
    // Both flags are read from the table at each access, and extension_name is the member's text
    // in lower case: "athena" for ATHENA. It is given for every member, so a name alone does not
    // mean that is_extension is true.
    c.property("is_relational",
               [](nb::handle self) {
                   // The null test makes a member without a row answer False instead of failing.
                   const ConnRow* r = conn_row(self);
                   return r && r->relational;
               })
        .property("is_extension",
                  [](nb::handle self) {
                      const ConnRow* r = conn_row(self);
                      return r && r->extension;
                  })
        .property("extension_name", [](nb::handle self) { return nb::str(self).attr("lower")(); });
    document_class(c, "The types of connection a dataset is read from or written to.");
    document_property(c, "is_relational", "Whether the connection is to a relational (SQL) database.");
    document_property(c, "is_extension", "Whether the connection is served by an extension package.");
    document_property(c, "extension_name", "The name of the connection's extension, its text in lower case.");

    ClassBuilder conn_names(m, "NVXConnNames", nb::tuple(), nb::handle(),
                            "The names shown for the connection types (`name_list`).");
    // The order here is its own and differs from kConnections; it is the order in which code that
    // walks name_list meets the types. Each of the 24 members has a row.
    conn_names.attr("name_list", pairs(conn, {{"LOCAL_DATASET", "Local Datasets"},
                                              {"WORKER_FILE", "Worker Files"},
                                              {"S3", "S3"},
                                              {"SQLITE", "SQLite"},
                                              {"MYSQL", "MySQL"},
                                              {"POSTGRESQL", "PostgreSQL"},
                                              {"REDSHIFT", "Amazon Redshift"},
                                              {"TRINO", "Trino (Presto)"},
                                              {"DREMIO", "Dremio"},
                                              {"ATHENA", "Amazon Athena"},
                                              {"SNOWFLAKE", "Snowflake"},
                                              {"MSSQL", "SQL Server"},
                                              {"ORACLE", "Oracle"},
                                              {"HIVE", "Hive (Hadoop)"},
                                              {"ELASTICSEARCH", "ElasticSearch"},
                                              {"OPENSEARCH", "OpenSearch"},
                                              {"HANA", "SAP HANA"},
                                              {"TERADATA", "Teradata"},
                                              {"DB2", "IBM DB2"},
                                              {"DYNAMODB", "DynamoDB"},
                                              {"COCKROACHDB", "CockroachDB"},
                                              {"CLOUDERA", "Cloudera"},
                                              {"CUSTOM_DB", "Other DB"},
                                              {"IN_MEMORY", "In Memory"}}));
    conn_names
        .classmethod(
            "get_name",
            [](nb::handle cls, nb::handle conn_type) {
                // The table is read through `cls` at each call, so a list assigned to the class
                // later, or one defined by a subclass, is the one searched.
                return lookup(cls.attr("name_list"), conn_type,
                              [&](nb::handle member) { return member.equal(conn_type); });
            },
            "conn_type"_a.none(),
            "Return the name shown for the NVXConn member `conn_type`.\n\n"
            "Raises ValueError for a type without one.")
        .classmethod(
            "get_name_with_str",
            [](nb::handle cls, nb::handle conn_type_str) {
                // Tested here as well as in lookup, because the next line already calls lower() on
                // the argument: None would fail there before lookup could refuse it.
                check_that([&] { return truthy(conn_type_str); });
                // Both sides are lowered before they are compared, so "Trino" and "TRINO" both
                // find the TRINO row and return "Trino (Presto)". lookup still gets the text as
                // passed, and its error message shows that.
                nb::object wanted = conn_type_str.attr("lower")();
                return lookup(cls.attr("name_list"), conn_type_str,
                              [&](nb::handle member) { return nb::str(member).attr("lower")().equal(wanted); });
            },
            "conn_type_str"_a.none(),
            "Return the name shown for the connection type whose text is `conn_type_str` (any case).\n\n"
            "Raises ValueError for a type without one.");

    ClassBuilder conn_icons(m, "NVXConnIcons", nb::tuple(), nb::handle(),
                            "The icon resource paths of the connection types (`icon_path`).");
    const char* dir = ":/rc/img/explorer_types/";
    auto icon = [&](const char* file) { return std::string(dir) + file; };
    // The paths are held as std::string because icon() builds each one at run time, which is also
    // why pairs(), taking const char*, is not used. "s3.svg" becomes
    // ":/rc/img/explorer_types/s3.svg". LOCAL_DATASET and IN_MEMORY share one picture, so a path
    // does not identify a type.
    std::vector<std::pair<const char*, std::string>> icons = {{"LOCAL_DATASET", icon("laptop.png")},
                                                              {"WORKER_FILE", icon("cloud-data.png")},
                                                              {"S3", icon("s3.svg")},
                                                              {"SQLITE", icon("sqlite.png")},
                                                              {"MYSQL", icon("mysql.png")},
                                                              {"POSTGRESQL", icon("postgresql.svg")},
                                                              {"REDSHIFT", icon("redshift.png")},
                                                              {"ATHENA", icon("athena.png")},
                                                              {"SNOWFLAKE", icon("snowflake.png")},
                                                              {"MSSQL", icon("mssql.png")},
                                                              {"ORACLE", icon("oracle.png")},
                                                              {"HIVE", icon("hive.png")},
                                                              {"ELASTICSEARCH", icon("elasticsearch.png")},
                                                              {"OPENSEARCH", icon("opensearch.png")},
                                                              {"TRINO", icon("trino.png")},
                                                              {"DREMIO", icon("dremio.png")},
                                                              {"HANA", icon("hana.png")},
                                                              {"TERADATA", icon("teradata.png")},
                                                              {"DB2", icon("db2.png")},
                                                              {"DYNAMODB", icon("dynamodb.png")},
                                                              {"COCKROACHDB", icon("cockroachdb.png")},
                                                              {"CLOUDERA", icon("cloudera.png")},
                                                              {"CUSTOM_DB", icon("database.png")},
                                                              {"IN_MEMORY", icon("laptop.png")}};
    nb::list icon_list;
    // Same (member, text) layout as name_list, as lookup expects: the item to match first, the
    // result second.
    for (const auto& [member, path] : icons) icon_list.append(nb::make_tuple(conn.attr(member), path));
    conn_icons.attr("icon_path", icon_list)
        .classmethod(
            "get_icon_path",
            [](nb::handle cls, nb::handle conn_type) {
                // Matches by equality with the member, with no lowering of case as in
                // get_name_with_str.
                return lookup(cls.attr("icon_path"), conn_type,
                              [&](nb::handle member) { return member.equal(conn_type); });
            },
            "conn_type"_a.none(),
            "Return the icon path of the NVXConn member `conn_type`.\n\n"
            "Raises ValueError for a type without one.");
}

}  // namespace nvx::core_spec
