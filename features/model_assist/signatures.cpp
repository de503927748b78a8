// A data frame described for MLflow: the column type of one column, the model
// signature (every column but the target as an input, the target as the one
// output), its JSON text, and a model configuration carrying it. MLflow is
// imported here, when an operation runs; each operation reaches the one it
// builds on through the class `models`, so an override on the class is used.
#include "nvx/nvx.hpp"

namespace nvx::model_assist {

namespace {

nb::object models() { return global("models"); }

nb::object column_spec(nb::handle col_spec, nb::handle df, nb::handle label) {
    return col_spec(models().attr("get_mlflow_data_type")(df, label), label);
}

}  // namespace

NVX_DEF(get_mlflow_data_type, "mlflow.types.schema.DataType", (df, "pandas.DataFrame"), (col_name, "str"),
        (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::object data_type = import_attr("mlflow.types.schema", "DataType");
    nb::str type_text = str(checked(PyObject_GetItem(df.ptr(), col_name.ptr())).attr("dtype"));
    // The first prefix the type's text starts with decides, case-sensitively:
    // uint8 and the capitalised extension types (Int64, Float64) fall to string.
    static constexpr const char* table[][2] = {
        {"float", "double"}, {"int", "long"}, {"bool", "boolean"}, {"date", "datetime"}, {"object", "string"}};
    for (const auto& [prefix, member] : table)
        if (truthy(type_text.attr("startswith")(prefix))) return data_type.attr(member);
    return data_type.attr("string");
}

NVX_DEF(get_model_signature, "mlflow.models.signature.ModelSignature", (df, "pandas.DataFrame"),
        (target, "Optional[str]", nvx::none_value), (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::object signature_type = import_attr("mlflow.models.signature", "ModelSignature");
    nb::object schema = import_attr("mlflow.types.schema", "Schema");
    nb::object col_spec = import_attr("mlflow.types.schema", "ColSpec");

    nb::list input_specs;
    nb::object labels = checked(PySequence_List(df.attr("columns").ptr()));
    for (nb::handle label : labels) {
        check_signals();
        if (truthy(target) && equals(label, target)) continue;
        input_specs.append(column_spec(col_spec, df, label));
    }
    nb::object inputs = input_specs.size() ? schema(input_specs) : nb::none();
    nb::object outputs = nb::none();
    if (truthy(target)) {
        nb::list output_specs;
        output_specs.append(column_spec(col_spec, df, target));
        outputs = schema(output_specs);
    }
    if (inputs.is_none() && outputs.is_none())
        raise(PyExc_AttributeError,
              "No input or output schema was generated for model signature. Please make sure you provided a valid "
              "Pandas dataframe");
    nb::dict keywords;
    keywords["inputs"] = inputs;
    keywords["outputs"] = outputs;
    return checked(PyObject_Call(signature_type.ptr(), nb::tuple().ptr(), keywords.ptr()));
}

NVX_DEF(get_model_signature_json, "str", (df, "pandas.DataFrame"), (target, "Optional[str]", nvx::none_value),
        (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::object signature = models().attr("get_model_signature")(df, target);
    return text(json_dumps(signature.attr("to_dict")()));
}

NVX_DEF(create_model_config, "ModelConfig", (df, "pandas.DataFrame"), (target, "Optional[str]", nvx::none_value),
        (model_name, "Optional[str]", nvx::none_value), (problem_type, "Optional[str]", nvx::none_value),
        (version_name, "Optional[str]", nvx::none_value), (final_model, "Optional[str]", nvx::none_value),
        (score, "Optional[float]", nvx::none_value), (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::dict by_name;
    by_name["df"] = df;
    by_name["target"] = target;
    nb::object signature_json =
        checked(PyObject_Call(models().attr("get_model_signature_json").ptr(), nb::tuple().ptr(), by_name.ptr()));
    nb::dict fields;
    fields["model_name"] = model_name;
    fields["problem_type"] = problem_type;
    fields["version_name"] = version_name;
    fields["final_model"] = final_model;
    fields["score"] = score;
    fields["target"] = target;
    fields["model_signature_json"] = signature_json;
    return checked(PyObject_Call(global("ModelConfig").ptr(), nb::tuple().ptr(), fields.ptr()));
}

}  // namespace nvx::model_assist
