// Small records of core_spec: the formula-function record, column type names,
// resource addresses, file types, documentation pages and the model catalogue.
#include "foundation/core_definitions/core_spec.hpp"

namespace nvx::core_spec {

// Uses Python's general subscript, so a list, a tuple or any other indexable object will do as a
// row or parameter.
static nb::object item(nb::handle seq, Py_ssize_t i) {
    nb::object key = nb::int_(i);
    return checked(PyObject_GetItem(seq.ptr(), key.ptr()));
}

// --- NVXCoreType --------------------------------------------------------------

void define_core_type(nb::module_& m) {
    ClassBuilder c(m, "NVXCoreType", nb::tuple(), nb::handle(), "The column type names shown to the user.");
    c.staticmethod(
        "python_to_nvx_type",
        [](nb::handle python_type) {
            // Spaces and case are dropped first, so " Int " is shown as "Integer". None is let
            // through by the binding but has no `strip`, so it raises AttributeError.
            std::string t = utf8(python_type.attr("strip")().attr("lower")());
            static const std::pair<const char*, const char*> names[] = {{"int", "Integer"},
                                                                        {"str", "Text"},
                                                                        {"float", "Decimal"},
                                                                        {"bool", "Boolean"},
                                                                        {"datetime", "DateTime"}};
            // Whole names are compared, not beginnings: "int64" matches nothing and falls through
            // to "Any".
            for (const auto& [py, nvx_name] : names)
                if (t == py) return nb::str(nvx_name);
            return nb::str("Any");
        },
        "python_type"_a.none(),
        "Return the type name shown for a Python type name (\"int\": \"Integer\", \"str\": \"Text\",\n"
        "\"float\": \"Decimal\", \"bool\": \"Boolean\", \"datetime\": \"DateTime\"), else \"Any\".");
}

// --- NVXFunction ----------------------------------------------------------------

// Interned: the catalogue's look-up builds a record per row it passes.
static nb::handle (*const kFunctionFields[])() = {
    &interned<"category">, &interned<"name">,     &interned<"description">, &interned<"example">,
    &interned<"help_url">, &interned<"keywords">, &interned<"arr_param">,   &interned<"return_type">};

// Takes the first element of a parameter entry and removes each "*" and "!" wherever it stands, so
// "*range!" becomes "range". Both paths below give the same result for ordinary texts.
static nb::object bare_param_name(nb::handle param) {
    nb::object tag = item(param, 0);
    // An exact text is stripped by the routine str.replace itself runs (no method look-ups): every step engine
    // built reads all the catalogue's tags.
    if (PyUnicode_CheckExact(tag.ptr())) {
        for (const char* mark : {"*", "!"}) {
            const Py_ssize_t at =
                PyUnicode_FindChar(tag.ptr(), static_cast<Py_UCS4>(*mark), 0, PyUnicode_GET_LENGTH(tag.ptr()), 1);
            // The search returns -1 when the mark is absent and -2 when it failed with a Python
            // error set, so the two must be told apart.
            if (at == -2) throw nb::python_error();
            // The count of -1 replaces all occurrences. A tag without the mark skips this and
            // stays the same object, with no new text made.
            if (at >= 0) tag = checked(PyUnicode_Replace(tag.ptr(), nb::str(mark).ptr(), interned<"">().ptr(), -1));
        }
        return tag;
    }
    // Text subclasses and other types come here, so that a `replace` of their own is respected.
    return tag.attr("replace")("*", "").attr("replace")("!", "");
}

// Reads the row by position in the order of kFunctionFields, so element 6 becomes `arr_param`. A
// row with fewer than eight elements raises at the first missing one, with the earlier attributes
// already set; further elements are ignored.
static void function_init(nb::handle self, nb::handle function_def) {
    for (Py_ssize_t i = 0; i < 8; ++i) nb::setattr(self, kFunctionFields[i](), item(function_def, i));
    nb::object params = self.attr(interned<"arr_param">());
    Py_ssize_t n = PyObject_Length(params.ptr());
    // A negative length means that Python raised, as it does when the parameters are None.
    if (n < 0) throw nb::python_error();
    // Names are read pair by pair in comparison order, so an unreadable entry
    // fails only when the comparisons reach it.
    std::vector<nb::object> names(static_cast<size_t>(n));
    // A null slot means the name has not been read yet. Each name is worked out once and then
    // reused, though it takes part in several comparisons.
    auto name_at = [&](Py_ssize_t i) -> nb::object& {
        if (!names[i]) names[i] = bare_param_name(item(params, i));
        return names[i];
    };
    // Compares each pair once: three parameters give (0,1), (0,2) and (1,2). Marks are already
    // gone, so "x*" and "x" clash. A single parameter is compared with nothing, so its entry is
    // not read at all.
    for (Py_ssize_t i = 0; i + 1 < n; ++i)
        for (Py_ssize_t j = i + 1; j < n; ++j)
            if (name_at(i).equal(name_at(j)))
                raise_text(
                    PyExc_NameError,
                    (Text() << "Function " << self.attr("name") << " has two parameters with the same name").done());
}

void define_function_record(nb::module_& m) {
    ClassBuilder c(m, "NVXFunction", nb::tuple(), nb::handle(),
                   "A formula function of the catalogue, made from its row: category, name, description, example,\n"
                   "help URL, keywords, parameters (`arr_param`) and return type.\n\n"
                   "Raises NameError when two parameters have the same name.");
    c.method("__init__", &function_init, "function_def"_a.none());
}

// --- resource addresses, documentation pages, file types -----------------------

static void address_init(nb::handle self, nb::handle cloud, nb::handle bucket, nb::handle key) {
    nb::setattr(self, "cloud", cloud);
    nb::setattr(self, "bucket", bucket);
    nb::setattr(self, "key", key);
    // The helper is asked for when an address is made, not when the class is defined, so defining
    // this module does not need norvanecore.util.
    nb::object split = import_attr("norvanecore.util", "ObjectMetaTextUtil").attr("split_to_prefix_and_name")(key);
    // Unpacked as `prefix, _ = split`, with Python's own errors.
    nb::object it = checked(PyObject_GetIter(split.ptr()));
    std::vector<nb::object> parts;
    // Stops at a third item, which is enough to prove there are too many, so a long or endless
    // iterator is not drained.
    while (parts.size() < 3) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            // A null item means either the end or a failure; only the pending Python error tells
            // which, and it must not be lost.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        // PyIter_Next hands over a new reference, so it is taken over here without adding another.
        parts.push_back(nb::steal(next));
    }
    if (parts.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (parts.size() < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(parts.size()) + ")");
    // Set last, so a key that cannot be split raises with cloud, bucket and key already stored but
    // no prefix.
    nb::setattr(self, "prefix", parts[0]);
}

void define_addresses(nb::module_& m) {
    ClassBuilder address(m, "ResourceAddress", nb::tuple(), nb::handle(),
                         "The address of an object in a cloud's storage: cloud, bucket, key and the key's prefix.");
    address.method("__init__", &address_init, "cloud"_a.none(), "bucket"_a.none(), "key"_a.none())
        .method("__str__", [](nb::handle self) {
            // Keys are users' paths: kept as Python texts.
            return (Text() << "ResourceAddress - cloud: " << self.attr("cloud") << " bucket: " << self.attr("bucket")
                           << " key = " << self.attr("key"))
                .done();
        });
    // The subclass below holds a reference to its base, so this plain handle, captured by its
    // `__init__`, stays valid while the subclass exists.
    nb::handle base = address.cls();
    ClassBuilder aws(m, "AWSResourceAddress", nb::make_tuple(base), nb::handle(),
                     "The address of an object in an AWS S3 bucket.");
    // Runs the base initialiser with the cloud fixed to "AWS", so the prefix is derived from the
    // key in the same way as for any address.
    aws.method(
        "__init__",
        [base](nb::handle self, nb::handle bucket, nb::handle key) { base.attr("__init__")(self, "AWS", bucket, key); },
        "bucket"_a.none(), "key"_a.none());

    ClassBuilder docs(m, "NVXDocsPageUrl", nb::tuple(), nb::handle(), "The addresses of the documentation pages.");
    const char* docs_site = "https://docs.norvane.com";
    docs.attr("BASE_URL", nb::str(docs_site))
        .attr("DISPLAY_TUTORIAL_IN_BROWSER", nb::bool_(true))
        .attr("TUTORIAL", text(std::string(docs_site) + "/tutorial/start/"))
        .attr("TUTORIAL_DEV", nb::str("http://127.0.0.1:8000/tutorial/start/"));

    EnumBuilder file_type(m, "NVXFileType", EnumBase::str, {"CSV", "PART", "PARQUET"});
    nb::handle types = file_type.cls();
    file_type.staticmethod(
        "from_path",
        [types](nb::handle path) -> nb::object {
            // Endings are matched with case, so "data.csv" gives CSV but "data.CSV" gives None.
            // The path must have `endswith`: a text works, while None or a pathlib path raises
            // AttributeError.
            static const std::pair<const char*, const char*> endings[] = {
                {".csv", "CSV"}, {".part", "PART"}, {".parquet", "PARQUET"}};
            for (const auto& [ending, member] : endings)
                if (truthy(path.attr("endswith")(ending))) return types.attr(member);
            return nb::none();
        },
        "path"_a.none(), "Return the file type a path's ending names (.csv, .part, .parquet), or None.");
    document_class(file_type, "The types of dataset file.");
}

// --- model types and algorithms -------------------------------------------------

void define_models(nb::module_& m) {
    EnumBuilder model_type_enum(m, "ModelType", EnumBase::plain,
                                {"CLASSIFICATION", "REGRESSION", "ANOMALY", "CLUSTERING", "TIME_SERIES"});
    nb::handle types = model_type_enum.cls();
    // `__eq__` compares the value's text with the text of the other object. Because `__str__`
    // returns the value, another member and a plain text are compared by the same rule. `__hash__`
    // must keep following that text: otherwise a dict keyed by members could not be searched by
    // text.
    model_type_enum.method("__str__", [](nb::handle self) { return nb::str(self.attr("value")); })
        .method(
            "__eq__",
            [](nb::handle self, nb::handle other) { return nb::str(self.attr("value")).equal(nb::str(other)); },
            "other"_a.none())
        // Equal to its value's text, so it hashes like that text and stays usable as a key.
        .method("__hash__", [](nb::handle self) { return nb::hash(nb::str(self.attr("value"))); })
        .classmethod(
            "get_from_str",
            [](nb::handle cls, nb::handle str_val) {
                // The argument is turned into text first, so a member is accepted as well as a
                // string. The error raised below shows this upper-case form.
                std::string wanted = utf8(nb::str(str_val).attr("upper")());
                // Order matters, since the first fragment found wins: "time series regression"
                // gives REGRESSION, not TIME_SERIES. Short fragments catch more forms, so
                // "clustered" finds CLUSTERING.
                static const std::pair<const char*, const char*> fragments[] = {{"CLASSIFICATION", "CLASSIFICATION"},
                                                                                {"REGRESSION", "REGRESSION"},
                                                                                {"ANOMALY", "ANOMALY"},
                                                                                {"CLUSTER", "CLUSTERING"},
                                                                                {"TIME", "TIME_SERIES"}};
                for (const auto& [fragment, member] : fragments)
                    if (wanted.find(fragment) != std::string::npos) return cls.attr(member);
                raise(PyExc_NotImplementedError, "Unknown model type " + wanted);
            },
            "str_val"_a.none(),
            "Return the model type a text names (\"classification\", \"regression\", \"anomaly\",\n"
            "\"cluster...\", \"time...\"; any case, within a longer text too).\n\n"
            "Raises NotImplementedError for any other text.");
    document_class(model_type_enum, "The kinds of model; a member equals (and hashes as) its value's text.");

    ClassBuilder algorithm(m, "ModelAlgorithm", nb::tuple(), nb::handle(),
                           "A model algorithm of the catalogue: its short and long name.");
    nb::handle algorithm_cls = algorithm.cls();
    algorithm
        .method(
            "__init__",
            [](nb::handle self, nb::handle short_name, nb::handle long_name) {
                nb::setattr(self, "short_name", short_name);
                nb::setattr(self, "long_name", long_name);
            },
            "short_name"_a.none(), "long_name"_a.none())
        .staticmethod(
            "find",
            [types, algorithm_cls](nb::handle short_name, nb::handle model_type) -> nb::object {
                // Pairs each model type with the name of the CoreSpec attribute that holds its
                // algorithms; the list itself is fetched only for the type that matches.
                static const std::pair<const char*, const char*> lists[] = {
                    {"REGRESSION", "MODEL_REGRESSION_ALGO_LIST"},
                    {"CLASSIFICATION", "MODEL_CLASSIFICATION_ALGO_LIST"},
                    {"CLUSTERING", "MODEL_CLUSTERING_ALGO_LIST"},
                    {"ANOMALY", "MODEL_ANOMALY_DETECTION_ALGO_LIST"},
                    {"TIME_SERIES", "MODEL_TIME_SERIES_ALGO_LIST"}};
                nb::object catalogue;
                // Uses the `__eq__` defined above, so `model_type` may be a member or the text of
                // its value, in matching case.
                for (const auto& [member, list_name] : lists)
                    if (types.attr(member).equal(model_type)) {
                        catalogue = import_attr("norvanecore.core_spec", "CoreSpec").attr(list_name);
                        break;
                    }
                // Still null when no member matched. This comes before `short_name` is used, so a
                // wrong model type is reported even if the name is unusable too.
                if (!catalogue)
                    raise_text(PyExc_TypeError, (Text() << "model_type: " << model_type << " not found").done());
                // Only the case is levelled: spaces around the wanted name are kept, so " rf "
                // does not find "rf".
                nb::object wanted = short_name.attr("lower")();
                for (nb::handle entry : catalogue) {
                    // An object, so parts[0] checks the position (an entry's own split may give no part).
                    nb::object parts = nb::list(entry.attr("split")("-", 1));
                    nb::object short_part = parts[0].attr("strip")();
                    // An entry without a hyphen is all short name, and its long name is the empty
                    // text.
                    nb::object long_part = nb::len(parts) > 1 ? nb::object(parts[1].attr("strip")()) : nb::str("");
                    // The first match in catalogue order wins. A new record is made on each call,
                    // with the catalogue's spelling of the name rather than the caller's.
                    if (short_part.attr("lower")().equal(wanted)) return algorithm_cls(short_part, long_part);
                }
                return nb::none();
            },
            "short_name"_a.none(), "model_type"_a.none(),
            "Return the algorithm of `model_type`'s catalogue whose short name is `short_name` (any case), or\n"
            "None.\n\n"
            "Raises TypeError for a model type without a catalogue.");
}

}  // namespace nvx::core_spec
