import base64
import json

import pytest

from norvanecore import steps
from norvanecore.api_base import ConnConf, S3ConnConf
from norvanecore.api_def import ModelConfig
from norvanecore.snippets_assist import SnippetMeta
from norvanecore.steps import Step, StepParam, StepType


def P(**values):
    """A parameter dictionary keyed by StepParam members."""
    return {StepParam[k]: v for k, v in values.items()}


def unchecked(step_type, params):
    """A step holding exactly what it is given, without validation."""
    step = Step()
    step.step_type, step.step_params = step_type, params
    return step


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


# --- vocabularies -------------------------------------------------------------------


def test_members_in_definition_order():
    types = [m.value for m in StepType]
    params = [m.value for m in StepParam]
    assert (types[0], types[-1], len(types)) == ("LOAD", "NODE_RUN_SQL", 24)
    assert (params[0], params[-1], len(params)) == ("CONN_CONF", "MODEL_PROBLEM_TYPE", 51)
    assert [t for t in types if t.startswith("NODE_")] == [
        "NODE_HANDLE_MISSING_INFER",
        "NODE_PREDICT",
        "NODE_MODEL_BUILD",
        "NODE_RUN_SQL",
    ]
    assert all(m.name == m.value for m in [*StepType, *StepParam])
    assert not set(types) & set(params)


def test_members_behave_as_their_text():
    assert StepParam.COLUMN_LIST == "COLUMN_LIST" and StepType.LOAD != "load"
    assert isinstance(StepType.LOAD, str) and hash(StepType.LOAD) == hash("LOAD")
    assert {"COLUMN_LIST": 1}[StepParam.COLUMN_LIST] == 1 and StepParam.COLUMN_LIST in {"COLUMN_LIST": 1}
    assert {StepParam.COLUMN_LIST: 1}["COLUMN_LIST"] == 1 and "COLUMN_LIST" in {StepParam.COLUMN_LIST: 1}
    assert str(StepType.NODE_PREDICT) == "NODE_PREDICT"
    assert f"{StepType.NODE_PREDICT}" == "NODE_PREDICT" and "%s" % StepParam.SNIPPET_PATH == "SNIPPET_PATH"


@pytest.mark.parametrize(
    "cls, value, member",
    [
        (StepType, "load", StepType.LOAD),
        (StepType, "LOAD", StepType.LOAD),
        (StepType, StepType.LOAD, StepType.LOAD),
        (StepType, "NODE_Predict", StepType.NODE_PREDICT),
        (StepParam, "column_name", StepParam.COLUMN_NAME),
        (StepParam, StepParam.MODEL_PROBLEM_TYPE, StepParam.MODEL_PROBLEM_TYPE),
    ],
)
def test_from_value(cls, value, member):
    assert cls.from_value(value) is member


@pytest.mark.parametrize(
    "cls, value, message",
    [
        (StepType, "merge", "merge is not a valid <enum 'StepType'>"),
        (StepType, StepParam.COLUMN_LIST, "COLUMN_LIST is not a valid <enum 'StepType'>"),
        (StepType, None, "None is not a valid <enum 'StepType'>"),
        (StepType, "LOAD ", "LOAD  is not a valid <enum 'StepType'>"),
        (StepParam, "LOAD", "LOAD is not a valid <enum 'StepParam'>"),
    ],
)
def test_from_value_rejects(cls, value, message):
    with pytest.raises(ValueError) as err:
        cls.from_value(value)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "value, expected",
    [
        (StepType.LOAD, True),
        ("LOAD", True),
        ("load", False),
        (StepType.SAVE, False),
        (None, False),
    ],
)
def test_is_load_step(value, expected):
    assert StepType.is_load_step(value) is expected


# --- the step record ------------------------------------------------------------------


def test_empty_step_is_not_validated_and_owns_its_dictionary():
    a, b = Step(), Step()
    assert vars(a) == {"step_type": None, "step_params": {}, "run_on_node": None}
    assert a.step_params is not b.step_params


def test_step_keeps_the_given_dictionary():
    params = P(COLUMN_LIST=["a"])
    step = Step(StepType.SORT, params)
    params[StepParam.ASCENDING_LIST] = [True]
    assert step.step_params is params and step.run_on_node is None and step.will_run_on_node is False
    assert Step(step_type=StepType.SORT, step_params=params, run_on_node=True, extra=1).run_on_node is True


@pytest.mark.parametrize(
    "step_type, error, message",
    [
        (StepType.LOAD, AssertionError, "Must have step parameter CONN_CONF or CONN_CONF_FILE"),
        ("sort", AttributeError, "Unknown step type sort"),
        (StepType.NODE_RUN_SQL, AttributeError, "Unknown step type NODE_RUN_SQL"),
    ],
)
def test_constructor_validates(step_type, error, message):
    with pytest.raises(error) as err:
        Step(step_type, {StepParam.COLUMN_LIST: ["a"]} if step_type == "sort" else None)
    assert str(err.value) == message


def test_stored_form_round_trip():
    step = Step(StepType.SORT, P(COLUMN_LIST=["a", "b"], ASCENDING_LIST=[True, False]), True)
    stored = vars(step)
    assert list(stored) == ["step_type", "step_params", "run_on_node"]
    again = Step.create_from_dict(json.loads(json.dumps(stored)))
    assert vars(again) == stored and again.step_type is StepType.SORT
    direct = Step.create_from_dict(stored)
    assert direct.step_params is step.step_params


def test_reading_converts_only_the_type():
    stored = {"step_type": "sort", "step_params": {"COLUMN_LIST": ["a"]}, "extra": 1}
    step = Step.create_from_dict(stored)
    assert step.step_type is StepType.SORT and step.step_params is stored["step_params"]
    assert step.run_on_node is None
    assert (
        Step.create_from_dict(
            {"step_type": "NODE_HANDLE_MISSING_INFER", "step_params": None, "run_on_node": None}
        ).step_params
        == {}
    )


@pytest.mark.parametrize(
    "stored, error, message",
    [
        ({"step_params": {"COLUMN_LIST": []}}, AttributeError, "Unknown step type None"),
        ({"step_type": "MERGE", "step_params": {}}, AttributeError, "Unknown step type None"),
        ({"step_type": None, "step_params": {}}, AttributeError, "Unknown step type None"),
        ({"step_type": "SORT", "step_params": None}, AssertionError, "Step parameter COLUMN_LIST is missing"),
    ],
)
def test_reading_an_unusable_stored_form(stored, error, message):
    with pytest.raises(error) as err:
        Step.create_from_dict(stored)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "step_type, params, flag, answer, flag_after",
    [
        (StepType.NODE_PREDICT, P(NEW_COLUMN_NAME="p", COLUMN_LIST=["a"]), False, True, True),
        (StepType.NODE_PREDICT, P(NEW_COLUMN_NAME="p", COLUMN_LIST=["a"]), None, True, True),
        (StepType.SAVE, P(CONN_CONF_FILE="c.json"), True, True, True),
        (StepType.SAVE, P(CONN_CONF_FILE="c.json"), None, False, None),
        (StepType.SAVE, P(CONN_CONF_FILE="c.json"), 0, False, 0),
    ],
)
def test_will_run_on_node(step_type, params, flag, answer, flag_after):
    step = Step(step_type, params, flag)
    assert step.will_run_on_node is answer
    assert step.run_on_node == flag_after and type(step.run_on_node) is type(flag_after)


def test_will_run_on_node_without_type_and_read_only():
    step = Step()
    assert step.will_run_on_node is False and step.run_on_node is None
    with pytest.raises(AttributeError):
        step.will_run_on_node = True


def test_steps_keep_working_after_the_module_is_dropped(run_python):
    # Held steps look the module's names up at call time; dropping the module
    # from sys.modules must not leave them pointing at a freed module.
    run = run_python("""
        import gc, sys
        import norvanecore
        from norvanecore.steps import Step, StepType
        step = Step(StepType.SORT, {"COLUMN_LIST": ["a"]})
        del sys.modules["norvanecore.steps"], norvanecore.steps
        gc.collect()
        step.validate_step()
        print(step.get_friendly_name(), Step.create_from_dict(vars(step)).step_type)
    """).check()
    assert run.stdout.splitlines() == ["Sort a Ascending SORT"]


@pytest.mark.parametrize(
    "given, result",
    [
        ("Text", "String"),
        ("Decimal", "Double"),
        ("Date Time", "DateTime"),
        ("text", "text"),
        ("Integer", "Integer"),
        (None, None),
    ],
)
def test_developer_friendly_type(given, result):
    assert Step.get_developer_friendly_type(given) == result


@pytest.mark.parametrize(
    "given, result",
    [
        ("Unnamed: 3", "_c3"),
        ("Unnamed: 0 Unnamed: 1", "_c0 _c1"),
        ("a Unnamed: 1", "a Unnamed: 1"),
        ("Unnamed:3", "Unnamed:3"),
    ],
)
def test_rename_col_for_spark(given, result):
    assert Step.rename_col_for_spark(given) == result


# --- validation -------------------------------------------------------------------------

JOIN6 = [
    "CONN_CONF",
    "LEFT_KEY_COLUMN_NAME",
    "RIGHT_KEY_COLUMN_NAME",
    "JOIN_TECHNIQUE",
    "JOIN_SUFFIX_FOR_OVERLAP",
    "JOIN_SUMMARY_COLUMN",
]
TIME4 = ["TIME_SAMPLE_DATE_COL", "TIME_SAMPLE_SUMMARY_COL", "TIME_SAMPLE_AGG_METHOD", "TIME_SAMPLE_FREQUENCY"]
CONN_MSG = "Must have step parameter CONN_CONF or CONN_CONF_FILE"
OPTIONAL_MSG = "Optional parameter(s) can only be NODE_ENG_CONF, RIGHT_WS_UUID or RIGHT_WS_NAME"


def missing(key):
    return f"Step parameter {key} is missing"


def unnamed(n):
    return [f"x{i}" for i in range(n)]


VALIDATION = [
    # type, keys (upper case: StepParam members, others: plain keys no rule names), message or None
    ("LOAD", ["CONN_CONF"], None),
    ("LOAD", ["CONN_CONF_FILE"], None),
    ("LOAD", ["CONN_CONF", "CONN_CONF_FILE"], None),
    ("LOAD", ["CONN_CONF", *unnamed(2)], None),
    ("LOAD", ["CONN_CONF", *unnamed(3)], "LOAD step expects 3 or less, got 4"),
    ("LOAD", [], CONN_MSG),
    ("LOAD", unnamed(5), CONN_MSG),
    ("NODE_MODEL_BUILD", ["MODEL_CONF"], None),
    ("NODE_MODEL_BUILD", ["MODEL_CONF_FILE"], None),
    ("NODE_MODEL_BUILD", ["MODEL_CONF", "MODEL_CONF_FILE"], "NODE_MODEL_BUILD step expects 1 parameter(s), got 2"),
    ("NODE_MODEL_BUILD", ["CONN_CONF"], "Must have step parameter MODEL_CONF or MODEL_CONF_FILE"),
    ("SAVE", ["CONN_CONF_FILE"], None),
    ("SAVE", ["CONN_CONF", "NODE_ENG_CONF"], "SAVE step expects 1 parameter(s), got 2"),
    ("SAVE", ["CONN_CONF", "CONN_CONF_FILE"], "SAVE step expects 1 parameter(s), got 2"),
    ("SAVE", ["NODE_ENG_CONF"], CONN_MSG),
    ("JOIN", JOIN6, None),
    ("JOIN", ["CONN_CONF_FILE", *JOIN6[1:]], None),
    ("JOIN", [*JOIN6, "NODE_ENG_CONF"], None),
    ("JOIN", [*JOIN6, "RIGHT_WS_UUID"], None),
    ("JOIN", [*JOIN6, "RIGHT_WS_NAME", *unnamed(2)], None),
    ("JOIN", [*JOIN6, *unnamed(1)], OPTIONAL_MSG),
    ("JOIN", [*JOIN6, "CONN_CONF_FILE"], OPTIONAL_MSG),
    (
        "JOIN",
        [*JOIN6, "NODE_ENG_CONF", "RIGHT_WS_UUID", "RIGHT_WS_NAME", *unnamed(1)],
        "JOIN step expects 6 to 9 parameters, got 10",
    ),
    ("JOIN", [k for k in JOIN6 if k != "JOIN_TECHNIQUE"] + unnamed(6), missing("JOIN_TECHNIQUE")),
    ("JOIN", JOIN6[1:], CONN_MSG),
    ("DELETE_COLUMNS", ["COLUMN_LIST"], None),
    ("DELETE_COLUMNS", ["COLUMN_LIST", "COLUMN_NAME"], "DELETE_COLUMNS step expects 1 parameter(s), got 2"),
    ("DELETE_COLUMNS", [], missing("COLUMN_LIST")),
    ("RENAME_COLUMN", ["FROM_COLUMN_NAME", "TO_COLUMN_NAME"], None),
    (
        "RENAME_COLUMN",
        ["FROM_COLUMN_NAME", "TO_COLUMN_NAME", *unnamed(1)],
        "RENAME_COLUMN step expects 2 parameters, got 3",
    ),
    ("RENAME_COLUMN", [], missing("FROM_COLUMN_NAME")),
    ("RENAME_COLUMN", ["FROM_COLUMN_NAME", *unnamed(1)], missing("TO_COLUMN_NAME")),
    ("RENAME_COLUMNS", ["COLUMNS_DICT"], None),
    ("RENAME_COLUMNS", ["COLUMNS_DICT", *unnamed(1)], "RENAME_COLUMNS step expects 1 parameters, got 2"),
    ("RENAME_COLUMNS", [], missing("COLUMNS_DICT")),
    ("CHANGE_COLUMN_TYPE", ["COLUMN_NAME", "COLUMN_TYPE"], None),
    (
        "CHANGE_COLUMN_TYPE",
        ["COLUMN_NAME", "COLUMN_TYPE", *unnamed(1)],
        "CHANGE_COLUMN_TYPE step expects 2 parameters, got 3",
    ),
    ("CHANGE_COLUMN_TYPE", ["COLUMN_TYPE"], missing("COLUMN_NAME")),
    ("RUN_FILTER", ["FILTER_EXPRESSION"], None),
    ("RUN_FILTER", ["FILTER_EXPRESSION", *unnamed(1)], "RUN_FILTER step expects 1 parameter, got 2"),
    ("RUN_FILTER", [], missing("FILTER_EXPRESSION")),
    ("RUN_FORMULA", ["NEW_COLUMN_NAME", "FORMULA_EXPRESSION"], None),
    ("RUN_FORMULA", ["NEW_COLUMN_NAME", "FORMULA_EXPRESSION", "FORMULA_RETURN_TYPE", *unnamed(1)], None),
    (
        "RUN_FORMULA",
        ["NEW_COLUMN_NAME", "FORMULA_EXPRESSION", *unnamed(3)],
        "RUN_FORMULA step expects 4 or less parameters, got 5",
    ),
    ("RUN_FORMULA", ["FORMULA_EXPRESSION"], missing("NEW_COLUMN_NAME")),
    ("ONE_HOT", ["COLUMN_NAME", "COLUMN_PREFIX"], None),
    ("ONE_HOT", ["COLUMN_NAME", "COLUMN_PREFIX", *unnamed(1)], "ONE_HOT step expects 2 parameters, got 3"),
    ("ONE_HOT", ["COLUMN_NAME"], missing("COLUMN_PREFIX")),
    ("CATEGORICAL_MAP", ["COLUMN_NAME", "COLUMN_SUFFIX"], None),
    (
        "CATEGORICAL_MAP",
        ["COLUMN_NAME", "COLUMN_SUFFIX", *unnamed(1)],
        "CATEGORICAL_MAP step expects 2 parameters, got 3",
    ),
    ("CATEGORICAL_MAP", ["COLUMN_SUFFIX"], missing("COLUMN_NAME")),
    ("SPLIT_COLUMN", ["COLUMN_NAME", "SPLIT_USING"], None),
    ("SPLIT_COLUMN", ["COLUMN_NAME", "SPLIT_USING", "NUMBER_OF_SPLITS"], None),
    ("SPLIT_COLUMN", ["COLUMN_NAME", "SPLIT_USING", *unnamed(1)], "3rd step parameter can be NUMBER_OF_SPLITS"),
    (
        "SPLIT_COLUMN",
        ["COLUMN_NAME", "SPLIT_USING", "NUMBER_OF_SPLITS", *unnamed(1)],
        "SPLIT_COLUMN step expects 3 or less parameters, got 4",
    ),
    ("SPLIT_COLUMN", ["COLUMN_NAME", "NUMBER_OF_SPLITS"], missing("SPLIT_USING")),
    ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE"], None),
    ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE", "COLUMN_LIST"], None),
    ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE", "HANDLE_MISSING_CUSTOM_VALUE"], None),
    ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE", "COLUMN_LIST", *unnamed(1)], None),
    (
        "HANDLE_MISSING",
        ["HANDLE_MISSING_TECHNIQUE", *unnamed(1)],
        "2nd or 3rd parameters need to be COLUMN_LIST or HANDLE_MISSING_CUSTOM_VALUE",
    ),
    (
        "HANDLE_MISSING",
        ["HANDLE_MISSING_TECHNIQUE", "COLUMN_LIST", "HANDLE_MISSING_CUSTOM_VALUE", *unnamed(1)],
        "HANDLE_MISSING step expects 3 or less parameters, got 4",
    ),
    (
        "HANDLE_MISSING",
        ["COLUMN_LIST", "HANDLE_MISSING_CUSTOM_VALUE", *unnamed(2)],
        missing("HANDLE_MISSING_TECHNIQUE"),
    ),
    ("NODE_HANDLE_MISSING_INFER", [], None),
    ("NODE_HANDLE_MISSING_INFER", unnamed(1), None),
    ("NODE_HANDLE_MISSING_INFER", ["COLUMN_LIST", *unnamed(1)], None),
    (
        "NODE_HANDLE_MISSING_INFER",
        unnamed(2),
        "2nd parameters need to be COLUMN_LIST, or there shouldn't be a 2nd parameter to apply to all columns",
    ),
    (
        "NODE_HANDLE_MISSING_INFER",
        ["COLUMN_LIST", *unnamed(2)],
        "NODE_HANDLE_MISSING_INFER step expects 2 or less parameters, got 3",
    ),
    ("PREDICT_API", ["PREDICT_API_URL", "PREDICT_API_TOKEN", *unnamed(6)], None),
    ("PREDICT_API", [], missing("PREDICT_API_URL")),
    ("PREDICT_API", ["PREDICT_API_URL"], missing("PREDICT_API_TOKEN")),
    ("NODE_PREDICT", ["NEW_COLUMN_NAME", "COLUMN_LIST", "MODEL_CONF", *unnamed(4)], None),
    ("NODE_PREDICT", [], missing("NEW_COLUMN_NAME")),
    ("NODE_PREDICT", ["NEW_COLUMN_NAME"], missing("COLUMN_LIST")),
    ("UPDATE_VALUES", ["COLUMN_NAME", "OLD_VALUE", "NEW_VALUE"], None),
    (
        "UPDATE_VALUES",
        ["COLUMN_NAME", "OLD_VALUE", "NEW_VALUE", *unnamed(1)],
        "UPDATE_VALUES step expects 3 parameters, got 4",
    ),
    ("UPDATE_VALUES", ["COLUMN_NAME", "NEW_VALUE"], missing("OLD_VALUE")),
    ("RUN_CODE", ["CODE_BLOCK"], None),
    ("RUN_CODE", ["CODE_BLOCK", "SNIPPET_PATH", "SNIPPET_PARAMS"], None),
    ("RUN_CODE", ["CODE_BLOCK", "SNIPPET_PARAMS"], None),
    ("RUN_CODE", ["CODE_BLOCK", *unnamed(4)], None),
    ("RUN_CODE", ["CODE_BLOCK", *unnamed(5)], "RUN_CODE step expects 1 to 5 parameters, got 6"),
    ("RUN_CODE", ["SNIPPET_PATH", "SNIPPET_PARAMS"], missing("CODE_BLOCK")),
    ("RUN_CODE", ["CODE_BLOCK", "SNIPPET_PATH", *unnamed(5)], missing("SNIPPET_PARAMS")),
    ("RUN_SQL", ["CODE_BLOCK", "TABLE_NAME"], None),
    ("RUN_SQL", ["CODE_BLOCK", "TABLE_NAME", *unnamed(1)], "RUN_SQL step expects 2 parameters, got 3"),
    ("RUN_SQL", ["TABLE_NAME"], missing("CODE_BLOCK")),
    ("SORT", ["COLUMN_LIST"], None),
    ("SORT", ["COLUMN_LIST", "ASCENDING_LIST"], None),
    ("SORT", ["COLUMN_LIST", "COLUMN_NAME"], "Second parameter can only be ASCENDING_LIST"),
    ("SORT", ["COLUMN_LIST", "ASCENDING_LIST", *unnamed(1)], "SORT step expects 2 or less parameters, got 3"),
    ("SORT", ["ASCENDING_LIST"], missing("COLUMN_LIST")),
    ("GROUP_BY", ["COLUMN_LIST", "GROUP_BY_AGG_DICT"], None),
    ("GROUP_BY", ["COLUMN_LIST", "GROUP_BY_AGG_DICT", *unnamed(1)], "GROUP_BY step expects 2 parameters, got 3"),
    ("GROUP_BY", ["GROUP_BY_AGG_DICT"], missing("COLUMN_LIST")),
    ("TIME_SAMPLE", TIME4, None),
    ("TIME_SAMPLE", [*TIME4, *unnamed(1)], "TIME_SAMPLE step expects 4 parameters, got 5"),
    ("TIME_SAMPLE", [*TIME4[:3], *unnamed(1)], missing("TIME_SAMPLE_FREQUENCY")),
]


def keyed(keys):
    return {(StepParam[k] if k.isupper() else k): "v" for k in keys}


@pytest.mark.parametrize("step_type, keys, message", VALIDATION)
def test_validation(step_type, keys, message):
    if message is None:
        Step(StepType[step_type], keyed(keys))
    else:
        with pytest.raises(AssertionError) as err:
            Step(StepType[step_type], keyed(keys))
        assert str(err.value) == message


@pytest.mark.parametrize(
    "step_type, params, error, message",
    [
        ("SORT", {"COLUMN_LIST": ["a"]}, None, None),
        ("DELETE_COLUMNS", {"COLUMN_LIST": ["a"]}, None, None),
        (StepType.DELETE_COLUMNS, {"column_list": ["a"]}, AssertionError, missing("COLUMN_LIST")),
        (
            StepType.DELETE_COLUMNS,
            {"COLUMN_LIST": ["a"], "column_list": ["b"]},
            AssertionError,
            "DELETE_COLUMNS step expects 1 parameter(s), got 2",
        ),
        ("sort", {"COLUMN_LIST": ["a"]}, AttributeError, "Unknown step type sort"),
        (StepType.NODE_RUN_SQL, P(CODE_BLOCK="", TABLE_NAME="t"), AttributeError, "Unknown step type NODE_RUN_SQL"),
        (None, {}, AttributeError, "Unknown step type None"),
        ("\ud800", {}, AttributeError, "Unknown step type \ud800"),
        (StepType.SORT, None, AttributeError, "'NoneType' object has no attribute 'keys'"),
    ],
)
def test_validation_of_plain_texts_and_unknown_types(step_type, params, error, message):
    step = unchecked(step_type, params)
    if error is None:
        assert step.validate_step() is None
    else:
        with pytest.raises(error) as err:
            step.validate_step()
        assert str(err.value) == message


def test_validation_leaves_the_step_unchanged():
    params = P(COLUMN_LIST=["a"], ASCENDING_LIST=[True])
    step = Step(StepType.SORT, params)
    step.validate_step()
    assert vars(step) == {
        "step_type": StepType.SORT,
        "step_params": {"COLUMN_LIST": ["a"], "ASCENDING_LIST": [True]},
        "run_on_node": None,
    }


# The step rules under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "rule checks": """
        from norvanecore.steps import Step, StepType
        Step(StepType.DELETE_COLUMNS)
        Step(StepType.JOIN, {f"x{i}": 1 for i in range(11)})
        for step_type, params in ((StepType.NODE_RUN_SQL, {}), ("sort", {}), (StepType.SORT, None)):
            step = Step()
            step.step_type, step.step_params = step_type, params
            try:
                step.validate_step()
            except AttributeError as e:
                print(e)
    """,
}


def test_rule_checks_are_skipped_with_assertions_off(optimized_checks):
    run = optimized_checks["rule checks"].check()
    assert run.stdout.splitlines() == [
        "Unknown step type NODE_RUN_SQL",
        "Unknown step type sort",
        "'NoneType' object has no attribute 'keys'",
    ]


# --- connection and model configuration ------------------------------------------------


class SpyFactory:
    calls = []

    @classmethod
    def create_or_get(cls, value):
        cls.calls.append(value)
        return ("built", value)


@pytest.fixture
def spy(monkeypatch, tmp_path):
    SpyFactory.calls = []
    monkeypatch.setattr(steps, "ConnConfFactory", SpyFactory)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "home" / "conf").mkdir(parents=True)
    return SpyFactory


@pytest.mark.parametrize(
    "file_name, path",
    [
        ("home/conf/c.json", "~/conf/c.json"),
        ("homex.json", "~x.json"),  # "~name" is not another user's home folder
        ("home/x~y.json", "~/x~y.json"),
        ("a~b.json", "a~b.json"),
        ("home/conf/c.json", "HOME_ABS"),
    ],
)
def test_connection_read_from_a_file(spy, tmp_path, file_name, path):
    (tmp_path / file_name).write_text('{"conn_type": "S3"}')
    if path == "HOME_ABS":
        path = str(tmp_path / file_name)
    assert Step(StepType.LOAD, P(CONN_CONF_FILE=path)).get_conn_conf() == ("built", '{"conn_type": "S3"}')


@pytest.mark.parametrize(
    "step_type, params, result",
    [
        (
            StepType.SAVE,
            P(CONN_CONF={"conn_type": "S3"}, CONN_CONF_FILE="missing.json"),
            ("built", {"conn_type": "S3"}),
        ),
        (StepType.JOIN, P(CONN_CONF=None), ("built", None)),
        (StepType.LOAD, P(CONN_CONF_FILE="missing.json"), None),
        (StepType.LOAD, {}, None),
        (StepType.SORT, P(CONN_CONF={"conn_type": "S3"}), None),
    ],
)
def test_connection_lookup(spy, step_type, params, result):
    assert unchecked(step_type, params).get_conn_conf() == result
    assert spy.calls == ([] if result is None else [result[1]])


def test_connection_file_that_cannot_be_read(spy):
    # "~" alone names the home folder itself: something exists there, so opening it fails.
    with pytest.raises(IsADirectoryError):
        Step(StepType.LOAD, P(CONN_CONF_FILE="~")).get_conn_conf()
    assert spy.calls == []


def test_builder_errors_reach_the_caller(tmp_path):
    (tmp_path / "bad.json").write_text("{not json")
    with pytest.raises(ValueError):
        Step(StepType.LOAD, P(CONN_CONF_FILE=str(tmp_path / "bad.json"))).get_conn_conf()
    with pytest.raises(ValueError):
        Step(StepType.NODE_MODEL_BUILD, P(MODEL_CONF="{not json")).get_model_conf()


def test_real_factory_builds_the_kind(tmp_path):
    path = tmp_path / "s3.json"
    path.write_text(json.dumps({"conn_type": "s3", "aws_access_key_id": "k", "aws_secret_access_key": "s"}))
    conf = Step(StepType.LOAD, P(CONN_CONF_FILE=str(path))).get_conn_conf()
    assert isinstance(conf, S3ConnConf) and conf.aws_access_key_id == "k"
    assert "aws_secret_access_key" not in repr(conf)
    inline = Step(StepType.SAVE, P(CONN_CONF=conf)).get_conn_conf()
    assert inline is conf and isinstance(inline, ConnConf)


def test_model_configuration_lookup(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "m.json").write_text('{"name": "m1"}')
    inline = Step(StepType.NODE_MODEL_BUILD, P(MODEL_CONF={"name": "m0"})).get_model_conf()
    from_file = Step(StepType.NODE_MODEL_BUILD, P(MODEL_CONF_FILE="~/m.json")).get_model_conf()
    assert isinstance(inline, ModelConfig) and inline.name == "m0" and from_file.name == "m1"
    assert Step(StepType.NODE_MODEL_BUILD, P(MODEL_CONF_FILE="~/none.json")).get_model_conf() is None
    assert Step(StepType.LOAD, P(CONN_CONF={"conn_type": "S3"})).get_model_conf() is None


@pytest.mark.parametrize(
    "code, result",
    [
        ("", ""),
        ("# one\n    # two\n\t#three", ""),
        ("x = 1  # set x", "x = 1  \n"),
        ("    if a:\n        b()\n", "if a:\nb()\n"),
        ("s = 'a#b'\n", "s = 'a\n"),
        ("\n", "\n"),
        ("   \n", "\n"),
        ("a\r\nb", "a\nb\n"),
        ("a\rb\x0bc\x0cd\x1ce\x85f\u2028g\u2029h", "a\nb\nc\nd\ne\nf\ng\nh\n"),
        ("\u3000\xa0\x1f\u2000x", "x\n"),
        ("\ud800 # lone surrogate", "\ud800 \n"),
    ],
)
def test_remove_code_comments(code, result):
    assert Step.remove_code_comments(code) == result
    assert Step.remove_code_comments(code=code) == result


# --- friendly names -------------------------------------------------------------------

S3 = S3ConnConf(aws_access_key_id="k")
SQL30 = "SELECT a, b FROM table_t WHERE "[:30]
SQL31 = "SELECT a, b, c FROM tbl WHERE x1"

FRIENDLY = [
    (StepType.LOAD, P(CONN_CONF={"conn_type": "S3"}), "Loading " + S3.friendly_long_desc),
    (StepType.LOAD, P(CONN_CONF=S3), "Loading " + S3.friendly_long_desc),
    (StepType.LOAD, P(CONN_CONF_FILE="/d/c.json"), "Loading using conn file /d/c.json"),
    (StepType.SAVE, P(CONN_CONF=S3, CONN_CONF_FILE="x"), "Saving " + S3.friendly_long_desc),
    (StepType.SAVE, P(CONN_CONF_FILE=7), "Saving using conn file 7"),
    (
        StepType.JOIN,
        P(LEFT_KEY_COLUMN_NAME="a", RIGHT_KEY_COLUMN_NAME="b", JOIN_TECHNIQUE="inner"),
        "inner join a to b",
    ),
    (StepType.DELETE_COLUMNS, P(COLUMN_LIST=["a"]), "Delete column a"),
    (StepType.DELETE_COLUMNS, P(COLUMN_LIST=["a", 2, None]), "Delete columns a, 2, None"),
    (StepType.DELETE_COLUMNS, P(COLUMN_LIST=[]), "Delete columns "),
    (StepType.RENAME_COLUMN, P(FROM_COLUMN_NAME="a", TO_COLUMN_NAME="b"), "Rename column a to b"),
    (StepType.RENAME_COLUMNS, P(COLUMNS_DICT={"b": "y", "a": "x"}), "Rename columns b to y, a to x"),
    (StepType.RENAME_COLUMNS, P(COLUMNS_DICT={}), "Rename columns "),
    (StepType.CHANGE_COLUMN_TYPE, P(COLUMN_NAME="a", COLUMN_TYPE="Integer"), "Change column a type to Integer"),
    (StepType.RUN_FILTER, P(FILTER_EXPRESSION="  a > 1\r\nand b\n"), "Filter with: a > 1\r and b"),
    (StepType.RUN_FORMULA, P(NEW_COLUMN_NAME="c", FORMULA_EXPRESSION="\na +\nb"), "Formula: c=a + b"),
    (
        StepType.RUN_FORMULA,
        P(NEW_COLUMN_NAME="c", FORMULA_EXPRESSION="1", FORMULA_RETURN_TYPE=""),
        "Formula: c=1 Return Type: auto",
    ),
    (
        StepType.RUN_FORMULA,
        P(NEW_COLUMN_NAME="c", FORMULA_EXPRESSION="1", FORMULA_RETURN_TYPE=None),
        "Formula: c=1 Return Type: None",
    ),
    (
        StepType.RUN_FORMULA,
        P(NEW_COLUMN_NAME="c", FORMULA_EXPRESSION="1", FORMULA_RETURN_TYPE="Text"),
        "Formula: c=1 Return Type: Text",
    ),
    (StepType.ONE_HOT, P(COLUMN_NAME="a", COLUMN_PREFIX="p_"), "One Hot Encoding for a using prefix p_"),
    (StepType.CATEGORICAL_MAP, P(COLUMN_NAME="a", COLUMN_SUFFIX="_s"), "Categorical Mapping for a using suffix _s"),
    (StepType.SPLIT_COLUMN, P(COLUMN_NAME="a", SPLIT_USING=","), "Splitting column for a using ','"),
    (
        StepType.SPLIT_COLUMN,
        P(COLUMN_NAME="a", SPLIT_USING=",", NUMBER_OF_SPLITS=-1),
        "Splitting column for a using ','",
    ),
    (
        StepType.SPLIT_COLUMN,
        P(COLUMN_NAME="a", SPLIT_USING=",", NUMBER_OF_SPLITS=-3),
        "Splitting column for a using ','",
    ),
    (
        StepType.SPLIT_COLUMN,
        P(COLUMN_NAME="a", SPLIT_USING=",", NUMBER_OF_SPLITS=0),
        "Splitting column for a using ',' number of splits: 0",
    ),
    (StepType.HANDLE_MISSING, P(HANDLE_MISSING_TECHNIQUE="mean"), "Handling missing values with technique: mean"),
    (
        StepType.HANDLE_MISSING,
        P(HANDLE_MISSING_TECHNIQUE="mean", COLUMN_LIST=["age", "income"], HANDLE_MISSING_CUSTOM_VALUE=0),
        "Handling missing values with technique: mean for column(s): age, income custom_value: 0",
    ),
    (
        StepType.HANDLE_MISSING,
        P(HANDLE_MISSING_TECHNIQUE="mean", COLUMN_LIST=[], HANDLE_MISSING_CUSTOM_VALUE=""),
        "Handling missing values with technique: mean",
    ),
    (
        StepType.HANDLE_MISSING,
        P(HANDLE_MISSING_TECHNIQUE="fill", HANDLE_MISSING_CUSTOM_VALUE=False),
        "Handling missing values with technique: fill custom_value: False",
    ),
    (
        StepType.HANDLE_MISSING,
        P(HANDLE_MISSING_TECHNIQUE="fill", HANDLE_MISSING_CUSTOM_VALUE=None),
        "Handling missing values with technique: fill custom_value: None",
    ),
    (StepType.NODE_HANDLE_MISSING_INFER, {}, "Handling missing values using AI (infer)"),
    (
        StepType.NODE_HANDLE_MISSING_INFER,
        P(COLUMN_LIST=["a", "b"]),
        "Handling missing values using AI (infer) for column(s): a, b",
    ),
    (StepType.PREDICT_API, P(PREDICT_API_TOKEN="t"), "Predicting using API"),
    (StepType.PREDICT_API, P(PREDICT_API_URL="http://m/p"), "Predicting using API URL: http://m/p"),
    (StepType.NODE_PREDICT, {}, "Predicting using AI/ML model "),
    (
        StepType.NODE_PREDICT,
        P(NODE_MODEL_MLFLOW_MODEL_URI="runs:/1/m", MODEL_CONF_FILE="/c.json"),
        "Predicting using AI/ML model runs:/1/m/c.json",
    ),
    (
        StepType.UPDATE_VALUES,
        P(COLUMN_NAME="city", OLD_VALUE="NY", NEW_VALUE="New York"),
        "Update values city from value: NY to value: New York",
    ),
    (
        StepType.RUN_CODE,
        P(SNIPPET_PATH="/lib/snips/my_first_snippet.py", CODE_BLOCK="%%%"),
        "Snippet: My first snippet",
    ),
    (StepType.RUN_CODE, P(SNIPPET_PATH=None), "Snippet: ?"),
    (
        StepType.RUN_CODE,
        P(CODE_BLOCK=b64("def helper():\n    pass\n\ndef main(df):\n    return df\n")),
        "Run custom code main()",
    ),
    (StepType.RUN_SQL, P(CODE_BLOCK=b64(SQL30)), f"Run SQL Query ({SQL30})"),
    (StepType.RUN_SQL, P(CODE_BLOCK=b64(SQL31)), f"Run SQL Query ({SQL31[:15]} ... {SQL31[-15:]})"),
    (StepType.RUN_SQL, P(CODE_BLOCK=b64("SELECT *\nFROM t")), "Run SQL Query (SELECT *FROM t)"),
    (StepType.RUN_SQL, P(CODE_BLOCK=b64("SELECT *\r\nFROM t")), "Run SQL Query (SELECT *\rFROM t)"),
    (
        StepType.RUN_SQL,
        P(CODE_BLOCK=b64("SELECT\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n*, ä FROM t WHERE x = 1\n")),
        "Run SQL Query (SELECT ...  t WHERE x = 1)",
    ),  # line feeds count towards the 15 characters
    (
        StepType.RUN_SQL,
        P(CODE_BLOCK=b64("SELECT ä, ö FROM tbl WHERE x = 12")),
        "Run SQL Query (SELECT ä, ö FRO ... bl WHERE x = 12)",
    ),
    (StepType.SORT, P(COLUMN_LIST=["a", "b"]), "Sort a Ascending, b Ascending"),
    (StepType.SORT, P(COLUMN_LIST=["a", "b"], ASCENDING_LIST=[]), "Sort a Ascending, b Ascending"),
    (StepType.SORT, P(COLUMN_LIST=["a", "b"], ASCENDING_LIST=[True, False, None]), "Sort a Ascending, b Descending"),
    (StepType.SORT, P(COLUMN_LIST=["a", "b"], ASCENDING_LIST=[0, "x"]), "Sort a Descending, b Ascending"),
    (StepType.SORT, P(COLUMN_LIST=[]), "Sort "),
    (
        StepType.GROUP_BY,
        P(COLUMN_LIST=["region"], GROUP_BY_AGG_DICT={"sales": "sum"}),
        "Group by ['region'] and summarize using {'sales': 'sum'}",
    ),
    (
        StepType.TIME_SAMPLE,
        P(
            TIME_SAMPLE_DATE_COL="day",
            TIME_SAMPLE_SUMMARY_COL="sales",
            TIME_SAMPLE_AGG_METHOD="sum",
            TIME_SAMPLE_FREQUENCY="W",
        ),
        "Time interval for day summarizing sales wth sum by W frequency",
    ),
    (StepType.NODE_MODEL_BUILD, P(MODEL_CONF={}), "Unknown step type"),
    (StepType.NODE_RUN_SQL, {}, "Unknown step type"),
    (None, {}, "Unknown step type"),
]


@pytest.mark.parametrize("step_type, params, text", FRIENDLY)
def test_friendly_name(capsys, step_type, params, text):
    assert unchecked(step_type, params).get_friendly_name() == text
    assert capsys.readouterr().out == ""


def test_friendly_name_works_on_plain_text_keys():
    step = Step.create_from_dict(
        {
            "step_type": "RENAME_COLUMN",
            "run_on_node": None,
            "step_params": {"FROM_COLUMN_NAME": "a", "TO_COLUMN_NAME": "b"},
        }
    )
    assert step.get_friendly_name() == "Rename column a to b"


@pytest.mark.parametrize(
    "step_type, params",
    [
        (StepType.LOAD, {}),
        (StepType.SAVE, {}),
        (StepType.SAVE, P(CONN_CONF={"conn_type": "S3"})),
        (StepType.LOAD, P(CONN_CONF={"no": "type"})),
        (StepType.JOIN, P(LEFT_KEY_COLUMN_NAME="a", RIGHT_KEY_COLUMN_NAME="b")),
        (StepType.DELETE_COLUMNS, P(COLUMN_LIST=5)),
        (StepType.RENAME_COLUMNS, P(COLUMNS_DICT=["a"])),
        (StepType.RUN_FORMULA, P(NEW_COLUMN_NAME="c", FORMULA_EXPRESSION="1", FORMULA_RETURN_TYPE=5)),
        (StepType.SPLIT_COLUMN, P(COLUMN_NAME="a", SPLIT_USING=",", NUMBER_OF_SPLITS=None)),
        (StepType.HANDLE_MISSING, P(COLUMN_LIST=["a"], HANDLE_MISSING_CUSTOM_VALUE=1)),
        (StepType.UPDATE_VALUES, P(COLUMN_NAME="a", OLD_VALUE=1)),
        (StepType.RUN_CODE, P(CODE_BLOCK="abc")),
        (StepType.RUN_CODE, P(CODE_BLOCK=base64.b64encode(b"\xff\xfe").decode())),
        (StepType.RUN_CODE, P(CODE_BLOCK=b64("def broken(:\n"))),
        (StepType.RUN_SQL, P(TABLE_NAME="t")),
        (StepType.SORT, P(COLUMN_LIST=["a", "b"], ASCENDING_LIST=[True])),
        (StepType.SORT, P(COLUMN_LIST=None)),
        (StepType.GROUP_BY, P(COLUMN_LIST=["a"])),
        (StepType.TIME_SAMPLE, P(TIME_SAMPLE_DATE_COL="d")),
    ],
)
def test_friendly_name_falls_back_to_the_kind(capsys, step_type, params):
    assert unchecked(step_type, params).get_friendly_name() == str(step_type)
    out = capsys.readouterr().out
    assert out.startswith("Could not get friendly name: ") and out.count("\n") == 1


def test_friendly_name_failure_line(capsys):
    step = unchecked(StepType.SPLIT_COLUMN, P(COLUMN_NAME="a", SPLIT_USING=",", NUMBER_OF_SPLITS=None))
    assert step.get_friendly_name() == "SPLIT_COLUMN"
    assert capsys.readouterr().out == (
        "Could not get friendly name: '>' not supported between instances of 'NoneType' and 'int'\n"
    )


def change_own(types, meta, base):
    types.RENAME_COLUMN = "SORT"


def change_base(types, meta, base):
    del types.RENAME_COLUMN
    base.RENAME_COLUMN = "SORT"


def change_metaclass(types, meta, base):
    meta.RENAME_COLUMN = property(lambda cls: "SORT")  # a data descriptor of the metaclass comes first


def change_kind_type(types, meta, base):
    # The members' own class becomes a descriptor: the class's and its metaclass's tags stay as they were.
    type(vars(types)["RENAME_COLUMN"]).__get__ = lambda kind, instance, owner: "SORT"


def change_kind_class(types, meta, base):
    class Described(str):
        def __get__(self, instance, owner):
            return "SORT"

    vars(types)["RENAME_COLUMN"].__class__ = Described


def change_class_of_class(types, meta, base):
    class Other(type):
        RENAME_COLUMN = property(lambda cls: "SORT")

    types.__class__ = Other


def change_metaclass_lookup(types, meta, base):
    meta.__getattribute__ = lambda cls, name: "SORT" if name == "RENAME_COLUMN" else type.__getattribute__(cls, name)


@pytest.mark.parametrize(
    "change",
    [
        change_own,
        change_base,
        change_metaclass,
        change_kind_type,
        change_kind_class,
        change_class_of_class,
        change_metaclass_lookup,
    ],
)
def test_friendly_name_reads_the_kinds_as_they_stand(monkeypatch, change):
    # The kinds are read from the module's StepType at each call: a class put in its place, then changed between
    # two descriptions (itself, a class it derives from, its metaclass, its members' class), is read as it is at
    # the second.
    class Meta(type):
        pass

    class Base:
        pass

    class Kind(str):
        pass

    step = unchecked(StepType.RENAME_COLUMN, P(FROM_COLUMN_NAME="a", TO_COLUMN_NAME="b"))
    types = Meta("Kinds", (Base,), {name: Kind(name) for name in StepType.__members__})
    monkeypatch.setattr(steps, "StepType", types)
    assert step.get_friendly_name() == "Rename column a to b"
    change(types, Meta, Base)
    assert types.RENAME_COLUMN == "SORT"
    assert step.get_friendly_name() == "Unknown step type"


@pytest.mark.parametrize("holder", ["class", "instance"])
def test_friendly_name_reads_the_parameter_names_as_they_stand(monkeypatch, holder):
    # StepParam put in its place by a class or by a plain object: a name changed between two descriptions (a class
    # attribute, an instance attribute) is read as it is at the second.
    import types

    class Meta(type):
        pass

    names = {name: name for name in StepParam.__members__}
    params = Meta("Params", (), names) if holder == "class" else types.SimpleNamespace(**names)
    step = unchecked(StepType.RENAME_COLUMN, P(FROM_COLUMN_NAME="a", TO_COLUMN_NAME="b"))
    monkeypatch.setattr(steps, "StepParam", params)
    assert step.get_friendly_name() == "Rename column a to b"
    params.FROM_COLUMN_NAME = "TO_COLUMN_NAME"
    assert step.get_friendly_name() == "Rename column b to b"


def test_friendly_name_lets_interrupts_through():
    class Interrupting(dict):
        def __getitem__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        unchecked(StepType.RENAME_COLUMN, Interrupting(FROM_COLUMN_NAME="a", TO_COLUMN_NAME="b")).get_friendly_name()


def test_describing_loads_the_snippet_library_only_when_needed(run_python):
    run = run_python("""
        import sys
        from norvanecore.steps import Step, StepType, StepParam
        print("norvanecore.snippets_assist" in sys.modules)
        step = Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: "", StepParam.SNIPPET_PATH: "a/b_c.py",
                                        StepParam.SNIPPET_PARAMS: {}})
        print(step.get_friendly_name(), "norvanecore.snippets_assist" in sys.modules)
    """).check()
    assert run.stdout.splitlines() == ["False", "Snippet: B c True"]


# --- snippet names --------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, name",
    [
        (None, "?"),
        ("/lib/a/my_snip.py", "my_snip"),
        ("x.tar.gz", "x.tar"),
        ("dir/", ""),
        ("noext", "noext"),
    ],
)
def test_snippet_file_name(path, name):
    assert SnippetMeta.get_file_name(path) == name


@pytest.mark.parametrize(
    "file_name, name",
    [
        ("my_first_snippet", "My first snippet"),
        ("ABC_def", "Abc def"),
        ("", "?"),
        (None, "?"),
    ],
)
def test_snippet_name_for_users(file_name, name):
    assert SnippetMeta.get_name_for_users(file_name) == name


@pytest.mark.parametrize(
    "call, value, error",
    [
        (SnippetMeta.get_file_name, 5, TypeError),
        (SnippetMeta.get_name_for_users, 5, AttributeError),
    ],
)
def test_snippet_name_errors(call, value, error):
    with pytest.raises(error):
        call(value)
