// model_settings_parser: reads a model's settings file (an INI text with the
// section "model") into plain fields, reports the missing required keys and
// lists the local paths that travel with the model. The INI rules are those
// of Python's configparser in its default dialect, so the reader is that one.
#include "nvx/nvx.hpp"

namespace nvx::model_settings_parser {

namespace {

// Loads INI text into a configparser object while the Python object is constructed, then copies
// the cleaned values of section "model" into attributes. The later methods work from those
// attributes and do not parse again: one reports empty required fields as text, another turns the
// artifact fields into a list of paths. Construction has a fixed order, since the root folder
// needs the path, and the key reads need the parsed config. Calls between methods go through
// Python attributes, so a subclass's override takes part.
nb::object os_path(const char* fn) { return import_module("os.path").attr(fn); }

// The cleaning of every value read: spaces, then double quotes, then
// apostrophes, then line feeds; each once, so an inner quote survives.
nb::object clean_value(nb::handle value) {
    // The order matters: "'a'" loses both kinds of quote and gives a, while '"a"' keeps its double
    // quotes, because they are still inside when their turn comes. Spaces just inside quotes stay
    // too.
    return str(value).attr("strip")(" ").attr("strip")("\"").attr("strip")("'").attr("strip")("\n");
}

// A features item keeps its line feeds and tabs.
nb::object clean_feature(nb::handle item) { return item.attr("strip")(" ").attr("strip")("\"").attr("strip")("'"); }

// Help items are cleaned harder: three passes, so quotes behind a tab go too.
nb::object clean_help(nb::handle item) {
    nb::object s = nb::borrow(item);
    // With a tab before "a", pass one removes the closing quote and then the tab, and pass two
    // removes the opening quote that the tab had shielded.
    for (int pass = 0; pass < 3; ++pass)
        s = s.attr("strip")(" ").attr("strip")("\"").attr("strip")("'").attr("strip")("\n").attr("strip")("\t");
    return s;
}

// No default is passed, so an absent key comes back as None.
nb::object read_key(nb::handle self, const char* key) { return self.attr("_read")("model", key); }

NVX_DEF(parser_init, "", (self), (model_conf_path, "str"), (model_conf_content, "Optional[str]", nvx::none_value)) {
    nb::handle path = model_conf_path, content = model_conf_content;
    // The comparison is on lowered text, so S3 and s3 prefixes both skip the disk check. Other
    // paths must exist even when the content is supplied.
    if (!truthy(path.attr("lower")().attr("startswith")("s3")))
        check_that([&] { return truthy(os_path("exists")(path)); });
    self.attr("config") = import_module("configparser").attr("ConfigParser")();
    self.attr("model_conf_content") = content;
    self.attr("model_conf_path") = path;
    // Must follow the assignment of model_conf_path, which get_model_root_path reads from self.
    self.attr("model_root_dir") = self.attr("get_model_root_path")();
    // An empty string counts as no content and also leads to reading the file; if that is empty as
    // well, the next check fails.
    if (!truthy(content)) self.attr("model_conf_content") = read_text(path);
    check_that([&] { return truthy(self.attr("model_conf_content")); },
               "A local path with model conf or model conf content needs to passed");
    // Has to come before the first read_key: an unparsed config has no sections, so every field
    // would silently become None.
    self.attr("config").attr("read_string")(self.attr("model_conf_content"));

    self.attr("name") = read_key(self, "name");
    self.attr("desc") = read_key(self, "desc");
    // Starts as an empty list, so an absent 'features' key leaves a falsy field that
    // verify_model_conf reports.
    self.attr("features_list") = nb::list();
    self.attr("predicted_label_name") = read_key(self, "predicted_label_name");
    self.attr("contact") = read_key(self, "contact");
    self.attr("features_help_list") = nb::list();
    self.attr("model_artifacts") = read_key(self, "model_artifacts");
    self.attr("model_artifacts_include_sub_dirs") = read_key(self, "model_artifacts_include_sub_dirs");
    self.attr("model_file") = read_key(self, "model_file");

    nb::object features = read_key(self, "features");
    if (truthy(features)) {
        nb::object list = self.attr("features_list");
        // Items need their own cleaning: "a", "b" arrives as a", "b once the outer quotes are
        // gone, and the split leaves a stray quote on each half.
        for (nb::handle item : features.attr("split")(",")) list.attr("append")(clean_feature(item));
    }

    nb::object help = read_key(self, "features_help");
    if (truthy(help)) {
        nb::object items = help.attr("split")(",");
        nb::object features_list = self.attr("features_list");
        size_t feature_count = nb::len(features_list);
        size_t help_count = nb::len(items);
        // Help texts match features by position, so the counts must agree. Three features with two
        // help items leave the help list empty and print a message, and construction goes on. A
        // comma inside a help text counts as a separator.
        if (help_count == feature_count) {
            nb::object list = self.attr("features_help_list");
            for (nb::handle item : items) list.attr("append")(clean_help(item));
        } else {
            print_line(Stream::err,
                       (Text() << "Error reading 'features_help' key in model .conf file. Number of help info ("
                               << std::to_string(help_count) << ") does not match number of items in 'features' ("
                               << std::to_string(feature_count) << "). Feature help will be ignored")
                           .done());
        }
    }
    return nb::none();
}

NVX_DEF(parser_verify, "str", (self)) {
    Text out;
    // A field counts as missing when it is None, empty or cannot be read, so verification collects
    // messages instead of stopping at the first gap.
    auto missing = [&](const char* field) { return !or_else(false, [&] { return truthy(self.attr(field)); }); };
    if (missing("name")) out << "'name' key (model name) is missing.\n";
    if (missing("desc")) out << "'desc' key (model description) is missing.\n";
    if (missing("features_list")) out << "'features' key with a list of features separated by comma (,) is missing.\n";
    if (missing("predicted_label_name")) out << "'predicted_label_name' key is missing.\n";
    if (missing("model_file")) out << "'model_file' key needs to be defined.\n";
    return out.done();
}

NVX_DEF(parser_read, "Optional[str]", (self), (section, "str"), (key, "str"), (default_value, "", nvx::none_value)) {
    nb::object configparser = import_module("configparser");
    nb::object value;
    try {
        value = self.attr("config").attr("get")(section, key);
    } catch (nb::python_error& e) {
        // Only an absent section or key yields the default, which is returned without cleaning.
        // Other errors, such as a malformed % interpolation, reach the caller.
        if (e.matches(configparser.attr("NoSectionError")) || e.matches(configparser.attr("NoOptionError")))
            return nb::borrow(default_value);
        throw;
    }
    // A key that is present but blank gives the empty text, not the default.
    return clean_value(value);
}

NVX_DEF(parser_root_path, "str", (self)) {
    nb::object root = os_path("dirname")(self.attr("model_conf_path"));
    // The path needs a folder part: for a bare model.conf, dirname gives the empty text, which is
    // not a directory, and the check fails.
    check_that([&] { return truthy(os_path("isdir")(root)); });
    return root;
}

NVX_DEF(parser_artifacts, "List[str]", (self)) {
    nb::object conf_path = self.attr("model_conf_path");
    nb::object root = self.attr("model_root_dir");
    check_that([&] { return truthy(conf_path) && truthy(root); });
    nb::list out;
    nb::object artifacts = self.attr("model_artifacts");
    if (truthy(artifacts)) {
        // A lone * stands for the whole root folder, added as a single entry and not expanded into
        // its files.
        if (artifacts.equal(nb::str("*"))) {
            out.append(root);
        } else {
            nb::object full_path = global("LocalDataset").attr("get_full_path");
            for (nb::handle item : artifacts.attr("split")(",")) {
                nb::object bare = item.attr("strip")().attr("replace")("*", "");
                out.append(full_path(bare, root));
            }
        }
    }
    // Duplicates are found by comparing path values, so another spelling of the same file is added
    // again. After *, the settings file is still listed beside the root.
    if (!contains(out, conf_path)) out.append(conf_path);
    nb::object model_file = self.attr("model_file");
    // The main file is mandatory here, whereas verify_model_conf merely reports its absence.
    check_that([&] { return truthy(model_file); });
    nb::object model_path = global("LocalDataset").attr("get_full_path")(model_file, root);
    if (!contains(out, model_path)) out.append(model_path);
    return out;
}

void define_parser(nb::module_& m) {
    ClassStatement c(m, "ModelSettingsParser", {},
                     "Reads a model settings file (the INI section \"model\"): the model's name, features, label,\n"
                     "main file and further files. ModelSettingsParser(model_conf_path, model_conf_content=None).");
    c.def("__init__", "parser_init"_def)
        .def("verify_model_conf", "parser_verify"_def,
             "Return the messages for the missing required keys, joined; the empty text when the file is complete.")
        .def("_read", "parser_read"_def)
        .def("get_model_root_path", "parser_root_path"_def,
             "Return the folder of the model settings file, after checking that it exists.")
        .def("get_model_artifact_list", "parser_artifacts"_def,
             "Return the paths of the files and folders that belong to the model.");
    c.bind();
}

}  // namespace

}  // namespace nvx::model_settings_parser

NVX_MODULE(model_settings_parser, m) {
    using namespace nvx::model_settings_parser;
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    // Supplies the LocalDataset name that get_model_artifact_list looks up when it resolves paths
    // against the root.
    nvx::from_import(m, "norvanecore.local_dataset", {"LocalDataset"});
    define_parser(m);
}
