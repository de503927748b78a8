import io
import json
import logging
import pickle
import sys
import traceback

import pandas as pd
import pytest

from norvanecore import core_spec
from norvanecore.core_spec import (
    AWSResourceAddress,
    CoreSpec,
    Err,
    ModelAlgorithm,
    ModelType,
    NVXConn,
    NVXConnIcons,
    NVXConnNames,
    NVXCoreType,
    NVXDocsPageUrl,
    NVXEng,
    NVXFileType,
    NVXFunction,
    NvxDeserializer,
    OPResult,
    OPResultErrorCode,
    ResourceAddress,
)


def test_module_defines_its_names_in_order():
    names = [n for n in vars(core_spec) if not n.startswith("__")]
    assert names == [
        "CoreSpec",
        "Err",
        "NVXCoreType",
        "NVXEng",
        "NVXFunction",
        "NVXConn",
        "NVXConnNames",
        "NVXConnIcons",
        "OPResultErrorCode",
        "OPResult",
        "ResourceAddress",
        "AWSResourceAddress",
        "NVXDocsPageUrl",
        "NVXFileType",
        "NvxDeserializer",
        "ModelType",
        "ModelAlgorithm",
    ]


# --- CoreSpec ---------------------------------------------------------------------------


@pytest.mark.parametrize("folder", ["user1", "h\udcff"])  # the second: a byte that is not UTF-8, as os gives it
def test_paths_follow_the_home_folder(run_python, tmp_path, folder):
    home = tmp_path / folder
    home.mkdir()
    run = run_python(
        """
        import json
        from norvanecore.core_spec import CoreSpec as C
        print(json.dumps([C.WORKING_DIR, C.TEMP_FOLDER, C.TASKS_PATH, C.AUTOSAVE_PATH,
                          C.SYNC_DOWNLOAD_FOLDER_IN_LOCAL, C.SYNC_UPLOAD_FOLDER_IN_LOCAL, C.MLFLOW_DEFAULT_DB,
                          C.MLFLOW_DEFAULT_ARTIFACTS_DIR, C.MLFLOW_DEFAULT_CONN_STR, C.UPLOAD_FOLDER_IN_NODE]))
    """,
        home=home,
    ).check()
    h = str(home)
    assert json.loads(run.stdout) == [
        f"{h}/norvane",
        f"{h}/.norvane/temp",
        f"{h}/.norvane/tasks",
        f"{h}/norvane/autosave",
        f"{h}/norvane/sync/download",
        f"{h}/norvane/sync/upload",
        f"{h}/norvane/mlflow/mlflow.db",
        f"{h}/norvane/mlflow/mlruns",
        f"sqlite:///{h}/norvane/mlflow/mlflow.db",
        "/home/ubuntu/norvane/upload",
    ]


def test_constant_types_and_tables():
    floats = {
        "RETRY_SEC_AFTER_CONNECTION_REFUSED": 1.0,
        "LOW_DISK_WARNING_LEVEL_PERCENTAGE": 1.0,
        "LOW_MEMORY_WARNING_LEVEL_PERCENTAGE": 20.0,
        "SAMPLING_SIZE_INTERACTIVE_MEMORY_MULTIPLIER": 10.0,
        "DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER": 0.8,
        "SPARK_EXECUTOR_OVERHEAD": 0.1,
    }
    constants = {k: v for k, v in vars(CoreSpec).items() if k.isupper()}
    assert len(constants) == 115
    for name, value in constants.items():
        if name in floats:
            assert type(value) is float and value == floats[name]
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            assert type(value) is int, name
    assert CoreSpec.EXT_SVC_DEFAULT_PORTS == {
        "jupyter_lab": 9000,
        "mlflow": 5500,
        "sparkui": 4040,
        "streamlit": 8501,
        "vscode": 8080,
    }
    assert CoreSpec.NODE_MODEL_CACHE_PATH == "~/model_cache" and CoreSpec.EXCEL_CACHE_ON_NODE == "~/excel_cache"
    assert [
        len(getattr(CoreSpec, n))
        for n in (
            "MODEL_REGRESSION_ALGO_LIST",
            "MODEL_CLASSIFICATION_ALGO_LIST",
            "MODEL_ANOMALY_DETECTION_ALGO_LIST",
            "MODEL_CLUSTERING_ALGO_LIST",
            "MODEL_TIME_SERIES_ALGO_LIST",
        )
    ] == [25, 18, 12, 9, 31]
    assert CoreSpec.MODEL_REGRESSION_ALGO_LIST[0] == "lr - Linear Regression"
    assert NVXDocsPageUrl.TUTORIAL.endswith("/tutorial/start/") and NVXDocsPageUrl.TUTORIAL_DEV.endswith(
        "/tutorial/start/"
    )
    assert NVXDocsPageUrl.BASE_URL.startswith("https://") and not NVXDocsPageUrl.BASE_URL.endswith("/")


# --- OPResult ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, status",
    [
        ({}, "unknown"),
        ({"success": True}, "success"),
        ({"success": False}, "error"),
        ({"success": False, "warning": False}, "unknown"),
        ({"unknown": True, "error": True}, "error"),
        ({"warning": True}, "warning"),
        ({"still_working": True}, "still_working"),
        ({"status": "warning", "error": True, "exc_info": True, "msg": "M"}, "warning"),
    ],
)
def test_status_from_flags(kwargs, status):
    r = OPResult(**kwargs)
    assert r.status == status
    if "status" in kwargs:
        assert (r.msg, r.details) == ("M", None)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"success": True, "warning": True},
        {"success": True, "exc_info": True},
        {"warning": True, "still_working": True},
        {"status": "done"},
    ],
)
def test_contradicting_flags_fail_the_assertion(kwargs):
    with pytest.raises(AssertionError) as err:
        OPResult(**kwargs)
    assert str(err.value) == ""


# What OPResult and the name lookups do under -O, all run in one child (optimized_checks).
OPTIMIZED_CHECKS = {
    "records": """
        from norvanecore.core_spec import OPResult
        print(OPResult(status="done").status, OPResult(success=True, error=True).status)
    """,
    **{
        f"lookup {lookup}": f"""
        class Unaskable(str):
            def __bool__(self):
                raise RuntimeError("truth value asked")
        from norvanecore.core_spec import NVXConnNames
        print(NVXConnNames.{lookup}(Unaskable({argument!r})))
    """
        for lookup, argument in [("get_name", "S3"), ("get_name_with_str", "s3")]
    },
}


def test_assertions_are_skipped_under_optimize(optimized_checks):
    run = optimized_checks["records"].check()
    assert run.stdout.split() == ["done", "error"]


class Unaskable(str):
    """A text whose truth value cannot be asked."""

    def __bool__(self):
        raise RuntimeError("truth value asked")


@pytest.mark.parametrize(
    "lookup, argument, name",
    [
        ("get_name", "S3", "S3"),
        ("get_name_with_str", "s3", "S3"),
    ],
)
def test_a_name_lookup_asks_the_truth_of_its_argument_only_with_assertions(optimized_checks, lookup, argument, name):
    with pytest.raises(RuntimeError, match="truth value asked"):
        getattr(core_spec.NVXConnNames, lookup)(Unaskable(argument))
    run = optimized_checks[f"lookup {lookup}"].check()
    assert run.stdout.strip() == name


def test_new_record_defaults():
    r = OPResult()
    assert (r.process_uuid, r.user_error, r.msg, r.details, r.error_code) == (None, False, None, None, None)
    assert str(r) == "UNKNOWN" and r.msgs == ""


def raise_and_describe(**kwargs):
    try:
        raise ValueError("bad")
    except ValueError:
        return OPResult(exc_info=True, **kwargs), __import__("traceback").format_exc()


@pytest.mark.parametrize(
    "kwargs, msg",
    [
        ({"msg": "M"}, "M\n\nValueError occurred: bad"),
        ({"msg": "M", "exc_msg_in_details_only": True}, "M"),
        ({"exc_msg_in_details_only": True}, "ValueError occurred: bad"),
    ],
)
def test_exception_description(kwargs, msg):
    r, trace = raise_and_describe(**kwargs)
    assert r.status == "error" and r.msg == msg
    assert r.details == "ValueError occurred: bad\n\n" + trace


def test_exception_description_with_nothing_handled():
    r = OPResult(exc_info=True, msg="M", details="D")
    assert (r.status, r.msg, r.details) == ("error", "M\n\n", "D\n\nNoneType: None\n")


def test_text_forms():
    assert OPResult(details="D").msgs == "None\nDetails: D"
    assert OPResult(msg="M").msgs == "M"
    assert str(OPResult(error=True, msg="M", details="D")) == "ERROR: M\nDetails:\nD"


@pytest.mark.parametrize(
    "start, field, value, status",
    [
        ("warning", "success", False, "error"),
        ("warning", "warning", False, "success"),
        ("error", "error", False, "success"),
        ("error", "warning", False, "error"),  # clearing a flag that is not set changes nothing
        ("success", "error", False, "success"),
        ("warning", "error", True, "error"),
        ("error", "success", True, "success"),
    ],
)
def test_flag_setters(start, field, value, status):
    r = OPResult(status=start, msg="m")
    setattr(r, field, value)
    assert r.status == status and r.msg == "m"


def test_still_working_is_read_only():
    with pytest.raises(AttributeError):
        OPResult().still_working = True


def test_json_round_trip_keeps_fields_and_code_as_text():
    r = OPResult(
        error=True,
        msg="caf\u00e9",
        details="D",
        error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION,
        process_uuid="p1",
        user_error=True,
    )
    assert r.is_unauthorized
    text = r.to_json()
    assert text == json.dumps(
        {
            "process_uuid": "p1",
            "user_error": True,
            "status": "error",
            "msg": "caf\u00e9",
            "details": "D",
            "error_code": "UNAUTHORIZED_OPERATION",
        }
    )
    back = OPResult.from_json(text)
    assert (back.status, back.msg, back.details, back.process_uuid, back.user_error) == (
        "error",
        "caf\u00e9",
        "D",
        "p1",
        True,
    )
    assert back.error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION and not back.is_unauthorized
    assert OPResult.from_json('{"error": true}').status == "error"
    assert OPResult.from_json("{}").status == "unknown"


@pytest.mark.parametrize(
    "text, error",
    [("not json", json.JSONDecodeError), ("null", TypeError), ("5", TypeError), ('{"colour": 1}', TypeError)],
)
def test_from_json_failures(text, error):
    with pytest.raises(error):
        OPResult.from_json(text)


def test_records_are_independent_values():
    r = OPResult(success=True, msg="m")
    copy = pickle.loads(pickle.dumps(r))
    copy.msg = "other"
    assert (copy.status, r.msg) == ("success", "m")


# --- Err ---------------------------------------------------------------------------------------


def test_details_use_the_given_exceptions_traceback():
    def fail(message):
        raise ValueError(message)

    try:
        fail("first")
    except ValueError as e:
        first = e
    try:
        raise KeyError("other")
    except KeyError:
        text = Err.get_ex_details(first)
    assert text.startswith("ValueError: first\nTraceback (most recent call last):")
    assert "in fail" in text and "KeyError" not in text


def test_details_without_exception_and_empty_message():
    assert Err.get_ex_details(None) == "\nNoneType: None\n"
    assert Err.get_ex_details(ValueError("")).startswith("ValueError: \n")


@pytest.mark.parametrize("value, head", [("", "str: "), (0, "int: 0"), ([], "list: []"), ("\udcff", "str: \udcff")])
def test_details_of_any_value_but_none_show_it_and_the_handled_traceback(value, head):
    try:
        raise KeyError("handled")
    except KeyError:
        assert Err.get_ex_details(value) == head + "\n" + traceback.format_exc()


def test_texts_that_are_not_utf8_stay_as_they_are(monkeypatch):
    err = io.StringIO()  # capsys's stream would refuse the surrogate itself
    monkeypatch.setattr(sys, "stderr", err)
    try:
        open("/nonexistent/\udcff.txt")
    except OSError as e:
        details = Err.get_ex_details(e)
        Err.print_err("failed \udcff", e)
    assert details.startswith("FileNotFoundError: [Errno 2] No such file or directory: '/nonexistent/\\udcff.txt'\n")
    assert err.getvalue().startswith("Error: failed \udcff\nTraceback (most recent call last):")


def test_printing(capsys):
    Err.print_err("m")
    Err.print_warning("w")
    try:
        raise ValueError("bad")
    except ValueError as e:
        Err.print_err("failed", e)
    err = capsys.readouterr().err
    assert err.startswith("Error:  m\nw\nError: failed\nTraceback (most recent call last):")
    assert err.endswith("ValueError: bad\n\n")


def test_print_err_falls_back_to_stdout(capsys, monkeypatch):
    class Broken:
        def write(self, _):
            raise OSError("closed")

    monkeypatch.setattr(sys, "stderr", Broken())
    Err.print_err("m")
    assert capsys.readouterr().out == "m None\n"


# --- engines, connections, file types ------------------------------------------------------------


@pytest.mark.parametrize(
    "value, member",
    [
        ("pandas", NVXEng.PANDAS),
        ("PANDAS", NVXEng.PANDAS),
        (NVXEng.PANDAS, NVXEng.PANDAS),
        ("Rapids_Dask", NVXEng.RAPIDS_DASK),
    ],
)
def test_engine_from_value(value, member):
    assert NVXEng.from_value(value) is member


@pytest.mark.parametrize(
    "value, message",
    [
        (" spark", " spark is not a valid <enum 'NVXEng'>"),
        ("RAPIDS+DASK", "RAPIDS+DASK is not a valid <enum 'NVXEng'>"),
        (None, "None is not a valid <enum 'NVXEng'>"),
        ("\ud800", "\ud800 is not a valid <enum 'NVXEng'>"),
    ],
)
def test_engine_from_value_rejects(value, message):
    with pytest.raises(ValueError) as err:
        NVXEng.from_value(value)
    assert str(err.value) == message


def test_enums_accept_members_of_other_enumerations():
    import enum

    Other = enum.Enum("Other", {"X": "spark", "Y": "hive"})
    assert NVXEng.from_value(Other.X) is NVXEng.SPARK and NVXConn.from_value(Other.Y) is NVXConn.HIVE


def frame_of(module, name):
    return type(name, (), {"__module__": module})()


@pytest.mark.parametrize(
    "frame, member",
    [
        (pd.DataFrame(), NVXEng.PANDAS),
        (frame_of("dask_cudf.core", "DataFrame"), NVXEng.RAPIDS_DASK),
        (frame_of("dask.dataframe.core", "DataFrame"), NVXEng.DASK),
        (frame_of("cudf.core.dataframe", "DataFrame"), NVXEng.RAPIDS),
        (frame_of("pyspark.pandas.frame", "DataFrame"), NVXEng.SPARK),
        (frame_of("pandas.core.groupby", "DataFrameGroupBy"), NVXEng.PANDAS),
    ],
)
def test_engine_of_a_frame(frame, member):
    assert NVXEng.get_eng(frame) is member


@pytest.mark.parametrize(
    "attribute, value, member",
    [
        ("__module__", "dask.dataframe.core", NVXEng.DASK),
        ("__name__", "DataFrameGroupBy", NVXEng.PANDAS),
        ("__name__", "Frame", None),
        ("__module__", "polars", None),
    ],
)
def test_a_frame_class_changed_after_a_look_up_gives_its_new_engine(attribute, value, member):
    class DataFrame:
        __module__ = "pandas.core.frame"

    frame = DataFrame()
    for _ in range(2):
        assert NVXEng.get_eng(frame) is NVXEng.PANDAS
    setattr(DataFrame, attribute, value)
    for _ in range(2):
        if member is None:
            with pytest.raises(AttributeError, match="unknown"):
                NVXEng.get_eng(frame)
        else:
            assert NVXEng.get_eng(frame) is member


def test_frames_of_a_metaclass_naming_them_its_own_way():
    class Naming(type):
        names = iter(["pandas", "dask.dataframe", "pandas"])

        @property
        def __module__(cls):
            return next(Naming.names)

    frame = Naming("DataFrame", (), {})()
    assert [NVXEng.get_eng(frame) for _ in range(3)] == [NVXEng.PANDAS, NVXEng.DASK, NVXEng.PANDAS]


@pytest.mark.parametrize(
    "value, type_name", [(pd.Series(dtype=float), "pandas.core.series.Series"), ("text", "str"), (None, "NoneType")]
)
def test_unknown_frames(value, type_name):
    with pytest.raises(AttributeError) as err:
        NVXEng.get_eng(value)
    assert str(err.value) == (
        f"DataFrame type {type_name} unknown.\nPlease use Pandas, DASK, RAPIDS (cudf), "
        "RAPIDS+DASK (dask_cudf) or Spark (Pandas compatible) DataFrames"
    )


def test_enum_text_form_follows_a_value_given_to_the_class(monkeypatch):
    assert str(NVXEng.DASK) == "DASK"
    monkeypatch.setattr(NVXEng, "value", property(lambda member: "other_" + member._name_.lower()), raising=False)
    assert str(NVXEng.DASK) == "OTHER_DASK"
    monkeypatch.undo()
    assert str(NVXEng.DASK) == "DASK"


def test_enum_text_forms():
    assert NVXEng.full_class_name(5) == "int"
    assert f"{NVXEng.RAPIDS_DASK}" == "RAPIDS_DASK" and NVXEng.PANDAS == "PANDAS" and NVXEng.PANDAS != "pandas"
    assert str(NVXConn.CUSTOM_DB) == "CUSTOM_DB" and NVXConn.IN_MEMORY.extension_name == "in_memory"
    assert str(NVXFileType.CSV) == "NVXFileType.CSV" and NVXFileType.CSV == "CSV"
    assert {NVXEng.PANDAS: 1}["PANDAS"] == 1


def test_connection_tables():
    assert [m for m in NVXConn if m.is_relational] == [
        m for m in NVXConn if m not in (NVXConn.LOCAL_DATASET, NVXConn.WORKER_FILE, NVXConn.S3, NVXConn.IN_MEMORY)
    ]
    assert sum(m.is_extension for m in NVXConn) == 10
    assert sorted(p[0] for p in NVXConnNames.name_list) == sorted(NVXConn)
    assert sorted(p[0] for p in NVXConnIcons.icon_path) == sorted(NVXConn)
    assert (
        NVXConnIcons.get_icon_path(NVXConn.IN_MEMORY)
        == NVXConnIcons.get_icon_path(NVXConn.LOCAL_DATASET)
        == ":/rc/img/explorer_types/laptop.png"
    )


@pytest.mark.parametrize(
    "call, arg, expected",
    [
        (NVXConnNames.get_name, NVXConn.MSSQL, "SQL Server"),
        (NVXConnNames.get_name, "MSSQL", "SQL Server"),
        (NVXConnNames.get_name, "mssql", ValueError("mssql is not a valid connection type")),
        (NVXConnNames.get_name_with_str, "In_Memory", "In Memory"),
        (NVXConnNames.get_name_with_str, "Other DB", ValueError("Other DB is not a valid connection type")),
        (NVXConnNames.get_name_with_str, "DB\udcff", ValueError("DB\udcff is not a valid connection type")),
        (NVXConnNames.get_name, None, AssertionError()),
        (NVXConnNames.get_name_with_str, "", AssertionError()),
    ],
)
def test_connection_names(call, arg, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as err:
            call(arg)
        assert str(err.value) == str(expected)
    else:
        assert call(arg) == expected


@pytest.mark.parametrize(
    "path, member",
    [
        ("data/x.csv", NVXFileType.CSV),
        ("x.csv.part", NVXFileType.PART),
        ("x.parquet", NVXFileType.PARQUET),
        ("x.CSV", None),
        ("x.parquet.gz", None),
        ("", None),
    ],
)
def test_file_type_from_path(path, member):
    assert NVXFileType.from_path(path) is member


def test_resource_addresses(monkeypatch):
    a = AWSResourceAddress("data", "in/a.csv")
    assert (a.cloud, a.bucket, a.key, a.prefix) == ("AWS", "data", "in/a.csv", "in/")
    assert isinstance(a, ResourceAddress) and str(a) == "ResourceAddress - cloud: AWS bucket: data key = in/a.csv"
    assert str(ResourceAddress("AWS", "data", "in/\udcff.csv")).endswith(" key = in/\udcff.csv")  # a non-UTF-8 name
    from norvanecore import util

    monkeypatch.setattr(util.ObjectMetaTextUtil, "split_to_prefix_and_name", staticmethod(lambda k: (1, 2, 3)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        ResourceAddress("AWS", "b", "k")


# --- formula record and type names ---------------------------------------------------------------


def function_def(*params, items=8):
    row = ["MATH", "SUBTRACT", "d", "", "u", "", [[p, "Integer", "x"] for p in params], "Decimal", "extra"]
    return row[:items]


@pytest.mark.parametrize(
    "params, duplicate",
    [
        (("!Number1", "!Number2"), False),
        (("!Text", "*Text"), True),
        (("Text", "!Text"), True),
        (("Text", "text"), False),
        (("Text", "Text "), False),
        ((), False),
        (("A",), False),
        (("*!Te*xt!", "Text"), True),
        (("!*", ""), True),
        (("ß!", "*ß"), True),
        (("A!B", "AB!"), True),
        (("A.B", "AB"), False),
    ],
)
def test_function_parameter_names(params, duplicate):
    if duplicate:
        with pytest.raises(NameError, match="^Function SUBTRACT has two parameters with the same name$"):
            NVXFunction(function_def(*params))
    else:
        row = function_def(*params, items=9)
        f = NVXFunction(row)
        assert [f.category, f.name, f.description, f.example, f.help_url, f.keywords, f.return_type] == row[:6] + [
            row[7]
        ]
        assert f.arr_param is row[6]


def test_duplicate_names_are_found_in_comparison_order():
    row = function_def("A", "A")
    row[6].append([5, "Integer", "not a text name"])
    with pytest.raises(NameError):
        NVXFunction(row)
    row[6][1][0] = "B"
    with pytest.raises(AttributeError):
        NVXFunction(row)


def test_parameter_names_of_a_text_subclass_are_stripped_by_its_own_replace():
    class Tag(str):
        def replace(self, old, new):
            return "same"

    with pytest.raises(NameError):
        NVXFunction(function_def(Tag("A"), Tag("B")))


def test_short_function_definition_fails():
    with pytest.raises(IndexError):
        NVXFunction(function_def("a", items=7))


@pytest.mark.parametrize(
    "name, nvx_type",
    [
        (" int ", "Integer"),
        ("INT", "Integer"),
        ("integer", "Any"),
        ("", "Any"),
        ("datetime.datetime", "Any"),
        ("DateTime", "DateTime"),
        ("str", "Text"),
        ("float", "Decimal"),
        ("bool", "Boolean"),
    ],
)
def test_python_to_nvx_type(name, nvx_type):
    assert NVXCoreType.python_to_nvx_type(name) == nvx_type


# --- deserializer --------------------------------------------------------------------------------


class Child:
    def __init__(self):
        self.x = None

    @staticmethod
    def create_from_dict(d):
        if d.get("bad"):
            raise KeyError("bad child")
        c = Child()
        c.x = d["x"]
        return c


class Record:
    def __init__(self):
        self.field = "initial"


DIFFERENT = object()


@pytest.mark.parametrize(
    "stored, kwargs, value, level, message",
    [
        ({"field": 0}, {}, 0, None, None),
        ({"field": None}, {}, "initial", None, None),
        (
            {"other": None},
            {},
            "initial",
            "WARNING",
            "Potential deserialization issue: field is not in serialized_dict\n"
            "Are you using a newer version of the App to load .nvx file?",
        ),
        ({"field": "dask"}, {"enum_class": NVXEng}, NVXEng.DASK, None, None),
        ({"field": "nope"}, {"enum_class": NVXEng}, "initial", "ERROR", "Could deserialize field"),
        ({"field": []}, {"enum_class": NVXEng, "is_list": True}, "initial", "ERROR", "Enum lists are not implemented"),
        ({"field": (1, 2)}, {"is_list": True, "is_date": True}, [1, 2], None, None),
        (
            {"field": [{"x": 1}, {"bad": 1}]},
            {"is_list": True, "child_class": Child},
            "initial",
            "ERROR",
            "Could deserialize field",
        ),
        ({"field": "x"}, {"child_class": Child, "enum_class": NVXEng}, "initial", "ERROR", "Could deserialize field"),
        (
            {"field": "x"},
            {"child_class": int},
            "initial",
            "ERROR",
            "Deserialization failed for int since it did not implement create_from_dict",
        ),
        ({"field": "2024-01-02"}, {"is_date": True}, DIFFERENT, None, None),
        ({"field": "not a date"}, {"is_date": True}, "initial", "ERROR", "Couldn't convert date value : not a date"),
        (5, {}, "initial", "ERROR", "Could deserialize field"),
        (None, {}, "initial", "WARNING", "Potential deserialization issue: serialized_dict is none"),
    ],
)
def test_deserialize_outcomes(core_logs, stored, kwargs, value, level, message):
    record = Record()
    NvxDeserializer.deserialize(record, stored, "field", **kwargs)
    if value is DIFFERENT:
        assert record.field.year == 2024
    else:
        assert record.field == value
    found = [(r.levelname, r.getMessage()) for r in core_logs.records]
    assert found == ([] if level is None else [(level, message)])
    if message == "Could deserialize field":
        assert core_logs.records[0].exc_info and core_logs.records[0].exc_info[1] is not None


def test_deserialize_missing_attribute_and_children(core_logs):
    class Bare:
        pass

    NvxDeserializer.deserialize(Bare(), {"field": 1}, "field", "extra positional", unknown=1)
    assert core_logs.records[0].getMessage() == (
        "Potential deserialization issue: Cannot find field in Bare\n"
        "Are you using an older App version to load a newer .nvx file?"
    )
    r = Record()
    NvxDeserializer.deserialize(r, {"field": [{"x": 1}, {"x": 2}]}, "field", child_class=Child, is_list=True)
    assert [c.x for c in r.field] == [1, 2]


def test_deserialize_needs_three_arguments():
    with pytest.raises(TypeError):
        NvxDeserializer.deserialize(Record(), {})


def test_report_error_carries_the_handled_exception(core_logs):
    try:
        raise ValueError("inside")
    except ValueError:
        NvxDeserializer.report_error("m")
    NvxDeserializer.report_warning("w")
    assert core_logs.records[0].exc_info[1].args == ("inside",) and not core_logs.records[1].exc_info


# --- models ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, member",
    [
        ("Time Series", ModelType.TIME_SERIES),
        ("timeseries", ModelType.TIME_SERIES),
        ("regression over time", ModelType.REGRESSION),
        ("classification or regression", ModelType.CLASSIFICATION),
        ("cluster", ModelType.CLUSTERING),
        ("Anomaly", ModelType.ANOMALY),
    ],
)
def test_model_type_from_text(text, member):
    assert ModelType.get_from_str(text) is member


def test_model_type_equality_and_errors():
    assert ModelType.REGRESSION == "REGRESSION" and "REGRESSION" == ModelType.REGRESSION
    assert ModelType.REGRESSION != "regression" and ModelType.REGRESSION != ModelType.ANOMALY
    assert {ModelType.REGRESSION: 1}[ModelType.REGRESSION] == 1 and str(ModelType.TIME_SERIES) == "TIME_SERIES"
    with pytest.raises(NotImplementedError, match="^Unknown model type FORECAST$"):
        ModelType.get_from_str("forecast")
    with pytest.raises(TypeError, match="^model_type: other not found$"):
        ModelAlgorithm.find("lr", "other")


@pytest.mark.parametrize(
    "short, model_type, found",
    [
        ("LR", ModelType.REGRESSION, ("lr", "Linear Regression")),
        ("lr", ModelType.CLASSIFICATION, ("lr", "Logistic Regression")),
        ("svm", ModelType.CLASSIFICATION, ("svm", "SVM - Linear Kernel")),
        ("kmeans", ModelType.CLUSTERING, ("kmeans", "K-Means Clustering")),
        ("knn", "ANOMALY", ("knn", "K-Nearest Neighbors Detector")),
        ("nope", ModelType.REGRESSION, None),
        (" lr", ModelType.REGRESSION, None),
    ],
)
def test_find_algorithm(short, model_type, found):
    result = ModelAlgorithm.find(short, model_type)
    assert (None if result is None else (result.short_name, result.long_name)) == found
