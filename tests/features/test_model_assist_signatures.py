"""A data frame described for MLflow by the models facade: the column types, the signature's inputs and output,
its JSON text and the model configuration built around it. MLflow runs for real."""

import json

import pandas as pd
import pytest
from mlflow.models.signature import ModelSignature
from mlflow.types.schema import ColSpec, DataType, Schema

from norvanecore.api_def import ModelConfig
from norvanecore.model_assist import models

NO_SCHEMA = (
    "No input or output schema was generated for model signature. Please make sure you provided a valid "
    "Pandas dataframe"
)


@pytest.mark.parametrize(
    "column, expected",
    [
        (pd.Series([1.5], dtype="float32"), DataType.double),
        (pd.Series([1.5], dtype="float64"), DataType.double),
        (pd.Series([1], dtype="int8"), DataType.long),
        (pd.Series([1], dtype="int32"), DataType.long),
        (pd.Series([1], dtype="int64"), DataType.long),
        (pd.Series([True], dtype="bool"), DataType.boolean),
        (pd.Series([True, None], dtype="boolean"), DataType.boolean),
        (pd.Series(pd.to_datetime(["2024-01-02"])), DataType.datetime),
        (pd.Series(pd.to_datetime(["2024-01-02"]).tz_localize("Europe/Paris")), DataType.datetime),
        (pd.Series(["x"], dtype="object"), DataType.string),
        (pd.Series(["x"], dtype="category"), DataType.string),
        (pd.Series(["x"], dtype="string"), DataType.string),
        (pd.Series(pd.to_timedelta(["1s"])), DataType.string),
        # the prefix test is anchored and case-sensitive
        (pd.Series([1], dtype="uint8"), DataType.string),
        (pd.Series([1], dtype="uint64"), DataType.string),
        (pd.Series([1, None], dtype="Int64"), DataType.string),
        (pd.Series([1.5, None], dtype="Float64"), DataType.string),
    ],
    ids=lambda v: str(v.dtype) if isinstance(v, pd.Series) else v.name,
)
def test_column_types_map_to_mlflow_types(column, expected):
    df = pd.DataFrame({"c": column})
    assert models.get_mlflow_data_type(df, "c") is expected
    assert models.get_mlflow_data_type(df, "c", "ignored", extra=1) is expected


def specs(schema):
    return None if schema is None else [(spec.type, spec.name) for spec in schema.inputs]


FRAME = pd.DataFrame({"a": [1.0], "b": [2], "y": ["yes"]})


@pytest.mark.parametrize(
    "df, target, inputs, outputs",
    [
        (FRAME, "y", [(DataType.double, "a"), (DataType.long, "b")], [(DataType.string, "y")]),
        (FRAME[["y", "b", "a"]], "y", [(DataType.long, "b"), (DataType.double, "a")], [(DataType.string, "y")]),
        (FRAME[["y"]], "y", None, [(DataType.string, "y")]),
        (FRAME, None, [(DataType.double, "a"), (DataType.long, "b"), (DataType.string, "y")], None),
        # any false target counts as none
        (FRAME, "", [(DataType.double, "a"), (DataType.long, "b"), (DataType.string, "y")], None),
        (FRAME[["a"]], 0, [(DataType.double, "a")], None),
    ],
)
def test_signature_inputs_are_the_other_columns_in_order_and_the_output_is_the_target(df, target, inputs, outputs):
    signature = models.get_model_signature(df, target, "ignored", extra=1)
    assert type(signature) is ModelSignature
    assert (specs(signature.inputs), specs(signature.outputs)) == (inputs, outputs)


@pytest.mark.parametrize(
    "operation", [models.get_model_signature, models.get_model_signature_json, models.create_model_config]
)
def test_a_frame_without_columns_and_without_a_target_has_no_signature(operation):
    with pytest.raises(AttributeError) as raised:
        operation(pd.DataFrame())
    assert str(raised.value) == NO_SCHEMA


@pytest.mark.parametrize("df", [pd.DataFrame(), FRAME])
def test_a_target_that_is_no_column_fails_with_the_frames_missing_column_error(df):
    with pytest.raises(KeyError, match="missing"):
        models.get_model_signature(df, "missing")
    with pytest.raises(KeyError, match="missing"):
        models.get_mlflow_data_type(df, "missing")


def test_the_json_text_is_the_signatures_dict_in_the_json_writers_default_form():
    df = pd.DataFrame({"prix €": [1.0], "y": [1]})
    text = models.get_model_signature_json(df, "y")
    expected = ModelSignature(
        inputs=Schema([ColSpec(DataType.double, "prix €")]), outputs=Schema([ColSpec(DataType.long, "y")])
    ).to_dict()
    assert text == json.dumps(expected) and "\\u20ac" in text and "€" not in text
    assert json.loads(text)["params"] is None and ", " in text and ": " in text


def test_a_configuration_from_the_frame_alone_has_every_column_as_an_input():
    conf = models.create_model_config(FRAME)
    assert type(conf) is ModelConfig
    assert [conf.model_name, conf.problem_type, conf.version_name, conf.final_model, conf.score, conf.target] == [
        None
    ] * 6
    assert conf.model_signature_json == models.get_model_signature_json(FRAME)
    assert json.loads(conf.model_signature_json)["outputs"] is None


def test_a_configuration_keeps_its_fields_as_given():
    conf = models.create_model_config(FRAME, "y", "churn", "classification", "v2", "gbm", 0.93, "ignored", x=1)
    assert (conf.model_name, conf.problem_type, conf.version_name, conf.final_model, conf.score, conf.target) == (
        "churn",
        "classification",
        "v2",
        "gbm",
        0.93,
        "y",
    )
    assert conf.model_signature_json == models.get_model_signature_json(FRAME, "y")


def test_each_operation_reaches_the_one_it_builds_on_through_the_class(monkeypatch):
    calls = []
    monkeypatch.setattr(models, "get_mlflow_data_type", staticmethod(lambda df, col: DataType.binary))
    assert specs(models.get_model_signature(FRAME, "y").outputs) == [(DataType.binary, "y")]

    original = models.__dict__["get_model_signature"]

    def signature(*args, **kwargs):
        calls.append(("signature", args[1:], kwargs))
        return original.__func__(*args, **kwargs)

    monkeypatch.setattr(models, "get_model_signature", staticmethod(signature))
    json_text = models.get_model_signature_json(FRAME, "y")
    assert calls == [("signature", ("y",), {})]

    def signature_json(**kwargs):
        calls.append(("json", sorted(kwargs)))
        return "{}"

    monkeypatch.setattr(models, "get_model_signature_json", staticmethod(signature_json))
    assert models.create_model_config(FRAME, "y").model_signature_json == "{}"
    assert calls[-1] == ("json", ["df", "target"]) and "binary" in json_text
