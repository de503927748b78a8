// model_assist: the `models` facade through which users' code deploys a model
// folder and gets model session tokens through the current region, loads model
// configurations, and describes a data frame as an MLflow model signature or a
// model configuration. The body binds, in this order, the configuration record,
// the regions facade (so loading this module loads region_hub) and the JSON
// loader, then the typing names of the annotations, then the class. pandas and
// MLflow appear only in annotation texts, written with their module paths so
// the stub imports them: MLflow is imported by the operations that use it, so
// the facade loads and deploys where MLflow is not installed.
#include "model_assist.hpp"

namespace nvx::model_assist {

nb::handle Module;

namespace {

void define_models(nb::module_& m) {
    ClassStatement c(m, "models");
    c.annotate("ModelConfig", "TypeAlias")
        .attr("ModelConfig", global("ModelConfig"))
        .def("__init__", {req("self")}, {}, &facade_init)
        .def("deploy",
             {req("deployment_key"), req("prefix"), req("model_name"), opt_none("model_dir"), rest("args"),
              rest_keywords("kwargs")},
             {{"deployment_key", "str"}, {"prefix", "str"}, {"model_name", "str"}, {"model_dir", "Optional[str]"},
              {"return", "None"}},
             &deploy, Kind::static_method)
        .def("get_session_token",
             {req("api_url"), opt("for_upload", nb::bool_(false)), rest("args"), rest_keywords("kwargs")},
             {{"api_url", "str"}, {"for_upload", "bool"}, {"return", "Optional[str]"}}, &get_session_token,
             Kind::static_method)
        .def("load_config", {req("model_config"), rest("args"), rest_keywords("kwargs")},
             {{"model_config", "Union[dict, str]"}, {"return", "Optional[ModelConfig]"}}, &load_config,
             Kind::static_method)
        .def("get_mlflow_data_type", {req("df"), req("col_name"), rest("args"), rest_keywords("kwargs")},
             {{"df", "pandas.DataFrame"}, {"col_name", "str"}, {"return", "mlflow.types.schema.DataType"}},
             &get_mlflow_data_type, Kind::static_method)
        .def("get_model_signature", {req("df"), opt_none("target"), rest("args"), rest_keywords("kwargs")},
             {{"df", "pandas.DataFrame"},
              {"target", "Optional[str]"},
              {"return", "mlflow.models.signature.ModelSignature"}},
             &get_model_signature, Kind::static_method)
        .def("get_model_signature_json", {req("df"), opt_none("target"), rest("args"), rest_keywords("kwargs")},
             {{"df", "pandas.DataFrame"}, {"target", "Optional[str]"}, {"return", "str"}}, &get_model_signature_json,
             Kind::static_method)
        .def("create_model_config",
             {req("df"), opt_none("target"), opt_none("model_name"), opt_none("problem_type"),
              opt_none("version_name"), opt_none("final_model"), opt_none("score"), rest("args"),
              rest_keywords("kwargs")},
             {{"df", "pandas.DataFrame"},
              {"target", "Optional[str]"},
              {"model_name", "Optional[str]"},
              {"problem_type", "Optional[str]"},
              {"version_name", "Optional[str]"},
              {"final_model", "Optional[str]"},
              {"score", "Optional[float]"},
              {"return", "ModelConfig"}},
             &create_model_config, Kind::static_method);
    c.bind();
}

}  // namespace

}  // namespace nvx::model_assist

NVX_MODULE(model_assist, m) {
    using namespace nvx::model_assist;
    Module = m;
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    nvx::from_import(m, "norvanecore.api_def", {"ModelConfig"});
    nvx::from_import(m, "norvanecore.region_hub", {"regions"});
    nvx::from_import(m, "norvanecore.util", {"JsonLoader"});
    nvx::from_import(m, "typing", {"Optional", "TypeAlias", "Union"});
    define_models(m);
}
