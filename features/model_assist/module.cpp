// model_assist: the `models` facade through which users' code deploys a model
// folder and gets model session tokens through the current region, loads model
// configurations, and describes a data frame as an MLflow model signature or a
// model configuration. The body binds, in this order, the configuration record,
// the regions facade (so loading this module loads region_hub) and the JSON
// loader, then the typing names of the annotations, then the class. pandas and
// MLflow appear only in annotation texts, written with their module paths so
// the stub imports them: MLflow is imported by the operations that use it, so
// the facade loads and deploys where MLflow is not installed.
#include "nvx/nvx.hpp"

namespace nvx::model_assist {

namespace {

void define_models(nb::module_& m) {
    ClassStatement c(m, "models", {},
                     "Convenience class to manage models of the current region: deployment, tokens, signatures and\n"
                     "configurations. All members are static methods; building an instance raises SystemError.");
    c.annotate("ModelConfig", "TypeAlias")
        .attr("ModelConfig", global("ModelConfig"))
        .def("__init__", facade_init)
        .def("deploy", Kind::static_method,
             "Deploy the files of ``model_dir`` (the current folder by default) as a new version of\n"
             "``model_name`` under ``prefix``, served by deployment ``deployment_key``, in the current region.")
        .def("get_session_token", Kind::static_method,
             "Return the session token for the model API at ``api_url`` (for uploading its files with\n"
             "``for_upload``), or None.")
        .def("load_config", Kind::static_method,
             "Return the ModelConfig of ``model_config`` (a dictionary, or JSON text or the path of a JSON file).\n"
             "\n"
             "Raises ValueError for another form.")
        .def("get_mlflow_data_type", Kind::static_method,
             "Return the MLflow DataType of column ``col_name`` of the frame ``df``.")
        .def("get_model_signature", Kind::static_method,
             "Return the MLflow ModelSignature of the frame ``df``; ``target`` is the predicted column.")
        .def("get_model_signature_json", Kind::static_method,
             "Return the MLflow signature of the frame ``df`` (``target`` predicted) as JSON text.")
        .def("create_model_config", Kind::static_method,
             "Return a ModelConfig describing a model of the frame ``df``: its signature (``target`` predicted),\n"
             "``model_name``, ``problem_type``, ``version_name``, ``final_model`` and ``score``.");
    c.bind();
}

}  // namespace

}  // namespace nvx::model_assist

NVX_MODULE(model_assist, m) {
    using namespace nvx::model_assist;
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    nvx::from_import(m, "norvanecore.api_def", {"ModelConfig"});
    nvx::from_import(m, "norvanecore.region_hub", {"regions"});
    nvx::from_import(m, "norvanecore.util", {"JsonLoader"});
    nvx::from_import(m, "typing", {"Optional", "TypeAlias", "Union"});
    define_models(m);
}
