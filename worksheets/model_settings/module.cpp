// model_settings_parser: the reader of a model's settings file.
#include "nvx/nvx.hpp"

namespace nvx::model_settings_parser {

// Binds the Python class ModelSettingsParser with its signatures and annotations, each of its
// methods being a function that raises NotImplementedError as soon as it is called. Module
// start-up stores the module handle, sets the builtins and then defines the class.
nb::handle Module;

namespace {

nb::object parser_init(const Args&) { raise(PyExc_NotImplementedError, "__init__"); }
nb::object verify_model_conf(const Args&) { raise(PyExc_NotImplementedError, "verify_model_conf"); }
nb::object read(const Args&) { raise(PyExc_NotImplementedError, "_read"); }
nb::object get_model_root_path(const Args&) { raise(PyExc_NotImplementedError, "get_model_root_path"); }
nb::object get_model_artifact_list(const Args&) { raise(PyExc_NotImplementedError, "get_model_artifact_list"); }

void define_parser(nb::module_& m) {
    ClassStatement c(m, "ModelSettingsParser");
    c.def("__init__", {req("self"), req("model_conf_path"), opt_none("model_conf_content")},
          {{"model_conf_path", "str"}, {"model_conf_content", "str"}}, &parser_init)
        .def("verify_model_conf", {req("self")}, {{"return", "str"}}, &verify_model_conf)
        .def("_read", {req("self"), req("section"), req("key"), opt_none("default_value")},
             {{"section", "str"}, {"key", "str"}}, &read)
        .def("get_model_root_path", {req("self")}, {{"return", "str"}}, &get_model_root_path)
        .def("get_model_artifact_list", {req("self")}, {{"return", "List[str]"}}, &get_model_artifact_list);
    c.bind();
}

}  // namespace

}  // namespace nvx::model_settings_parser

NVX_MODULE(model_settings_parser, m) {
    using namespace nvx::model_settings_parser;
    // A nanobind handle owns no reference, so this one is valid only while the module object
    // itself is alive.
    Module = m;
    // PyEval_GetBuiltins returns a borrowed reference; borrow takes one of its own, so releasing
    // the temporary leaves the count balanced.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    define_parser(m);
}
