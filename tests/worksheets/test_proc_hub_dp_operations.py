"""The data-preparation operations: each sends one step to the worksheet's worker process, with only its
listed keys in their order and the caller's values as given, and records it; join reads its connection
first and refuses what describes none."""

import json
import sys
from collections import OrderedDict

import pytest

from norvanecore import proc_hub
from norvanecore.api_base import ConnConfFactory, NVXConn
from norvanecore.steps import StepParam, StepType

from proc_steps import proc, procs, sent  # noqa: F401  (fixtures)
import child_processes


RIGHT = {"conn_type": NVXConn.WORKER_FILE.value, "file_path": "~/right.csv"}


OPERATIONS = [
    ("delete_columns", (["a", "b"],), {}, "DELETE_COLUMNS", [("COLUMN_LIST", ["a", "b"])]),
    ("rename_column", ("a", "b"), {}, "RENAME_COLUMN", [("FROM_COLUMN_NAME", "a"), ("TO_COLUMN_NAME", "b")]),
    ("rename_columns", ({"a": "x", "b": "y"},), {}, "RENAME_COLUMNS", [("COLUMNS_DICT", {"a": "x", "b": "y"})]),
    (
        "change_column_type",
        ("a",),
        {"column_type": "int"},
        "CHANGE_COLUMN_TYPE",
        [("COLUMN_NAME", "a"), ("COLUMN_TYPE", "int")],
    ),
    ("filter", ("a > 1",), {}, "RUN_FILTER", [("FILTER_EXPRESSION", "a > 1")]),
    ("one_hot", ("a", "a_"), {}, "ONE_HOT", [("COLUMN_NAME", "a"), ("COLUMN_PREFIX", "a_")]),
    ("categorical_map", ("a", "_code"), {}, "CATEGORICAL_MAP", [("COLUMN_NAME", "a"), ("COLUMN_SUFFIX", "_code")]),
    # no number of splits travels
    ("split_column", ("a", ","), {}, "SPLIT_COLUMN", [("COLUMN_NAME", "a"), ("SPLIT_USING", ",")]),
    # no column list: every column; an empty list is a list
    (
        "handle_missing",
        ("CUSTOM", "0"),
        {},
        "HANDLE_MISSING",
        [("HANDLE_MISSING_TECHNIQUE", "CUSTOM"), ("HANDLE_MISSING_CUSTOM_VALUE", "0")],
    ),
    (
        "handle_missing",
        ("DROP", "", []),
        {},
        "HANDLE_MISSING",
        [("HANDLE_MISSING_TECHNIQUE", "DROP"), ("HANDLE_MISSING_CUSTOM_VALUE", ""), ("COLUMN_LIST", [])],
    ),
    (
        "handle_missing",
        ("MEAN", ""),
        {"column_list": ["b"]},
        "HANDLE_MISSING",
        [("HANDLE_MISSING_TECHNIQUE", "MEAN"), ("HANDLE_MISSING_CUSTOM_VALUE", ""), ("COLUMN_LIST", ["b"])],
    ),
    # the ascending flags: missing or of another length -> all true
    ("sort_column", (["a", "b"],), {}, "SORT", [("COLUMN_LIST", ["a", "b"]), ("ASCENDING_LIST", [True, True])]),
    ("sort_column", (["a", "b"], [False]), {}, "SORT", [("COLUMN_LIST", ["a", "b"]), ("ASCENDING_LIST", [True, True])]),
    (
        "sort_column",
        (["a", "b"],),
        {"ascending": [False, True]},
        "SORT",
        [("COLUMN_LIST", ["a", "b"]), ("ASCENDING_LIST", [False, True])],
    ),
    ("sort_column", ([],), {}, "SORT", [("COLUMN_LIST", []), ("ASCENDING_LIST", [])]),
    (
        "group_by_column",
        (["a"], {"b": "sum"}),
        {},
        "GROUP_BY",
        [("COLUMN_LIST", ["a"]), ("GROUP_BY_AGG_DICT", {"b": "sum"})],
    ),
    (
        "time_sample",
        ("day", "amount", "mean", "1W"),
        {},
        "TIME_SAMPLE",
        [
            ("TIME_SAMPLE_DATE_COL", "day"),
            ("TIME_SAMPLE_SUMMARY_COL", "amount"),
            ("TIME_SAMPLE_AGG_METHOD", "mean"),
            ("TIME_SAMPLE_FREQUENCY", "1W"),
        ],
    ),
    (
        "update_values",
        ("a", "x", "y"),
        {},
        "UPDATE_VALUES",
        [("COLUMN_NAME", "a"), ("OLD_VALUE", "x"), ("NEW_VALUE", "y")],
    ),
    # no formula return type travels
    ("run_formula", ("c", "a + b"), {}, "RUN_FORMULA", [("NEW_COLUMN_NAME", "c"), ("FORMULA_EXPRESSION", "a + b")]),
]


@pytest.mark.parametrize("name, args, kwargs, step_type, params", OPERATIONS)
def test_each_operation_sends_its_one_step_and_records_it(proc, worker, name, args, kwargs, step_type, params):
    assert getattr(proc, name)(*args, **kwargs) is None
    assert sent(worker) == [(step_type, params)]
    [step] = proc.sheet_hub.ws.step_list
    assert step.step_type == StepType[step_type]
    assert [(k.value, v) for k, v in step.step_params.items()] == params


@pytest.mark.parametrize(
    "right_ws_name, options, expected",
    [
        (None, {}, [None, "Left", "_right", False]),
        (
            "orders",
            {"join_technique": "Inner", "suffix_for_overlap": "_o", "summary_column": True},
            ["orders", "Inner", "_o", True],
        ),
    ],
)
def test_a_join_sends_the_right_hand_record_and_all_seven_keys(proc, worker, right_ws_name, options, expected):
    kwargs = dict(options, **({"right_ws_name": right_ws_name} if right_ws_name else {}))
    assert proc.join(RIGHT, "id", "order_id", **kwargs) is None
    record = ConnConfFactory.create_or_get(RIGHT)
    [(step_type, params)] = sent(worker)
    assert step_type == "JOIN"
    ws_name, technique, suffix, summary = expected
    assert params == [
        ("CONN_CONF", json.loads(record.model_dump_json())),
        ("RIGHT_WS_NAME", ws_name),
        ("LEFT_KEY_COLUMN_NAME", "id"),
        ("RIGHT_KEY_COLUMN_NAME", "order_id"),
        ("JOIN_TECHNIQUE", technique),
        ("JOIN_SUFFIX_FOR_OVERLAP", suffix),
        ("JOIN_SUMMARY_COLUMN", summary),
    ]
    [step] = proc.sheet_hub.ws.step_list
    assert step.step_params[StepParam.CONN_CONF] == record


@pytest.mark.parametrize("form", ["json text", "json file", "dict subclass"])
def test_a_join_reads_json_text_a_json_file_or_any_dict(proc, worker, tmp_path, form):
    if form == "json text":
        conn_conf = json.dumps(RIGHT)
    elif form == "json file":
        (tmp_path / "right.json").write_text(json.dumps(RIGHT))
        conn_conf = str(tmp_path / "right.json")
    else:
        conn_conf = OrderedDict(RIGHT)
    proc.join(conn_conf, "id", "id")
    [(_, params)] = sent(worker)
    assert params[0] == ("CONN_CONF", json.loads(ConnConfFactory.create_or_get(RIGHT).model_dump_json()))


@pytest.mark.parametrize(
    "conn_conf, message",
    [
        (None, "Right conn_conf to join must be provided"),
        ("", "Right conn_conf to join must be provided"),
        ({}, "Right conn_conf to join must be provided"),
        ("[1, 2]", "Wrong conn_conf. Please provide a dict, json string or path to a json file"),
        (5, "Wrong conn_conf. Please provide a dict, json string or path to a json file"),
        ("record", "Wrong conn_conf. Please provide a dict, json string or path to a json file"),
    ],
)
def test_a_join_without_a_connection_description_sends_nothing(proc, worker, conn_conf, message):
    if conn_conf == "record":
        conn_conf = ConnConfFactory.create_or_get(RIGHT)  # a ready record is not taken
    with pytest.raises(ValueError) as raised:
        proc.join(conn_conf, "id", "id")
    assert str(raised.value) == message
    assert worker.calls("RunSteps") == [] and proc.sheet_hub.ws.step_list == []


def test_the_loader_and_the_factory_are_the_modules_own_and_their_errors_pass(proc, worker, monkeypatch):
    class Refused(Exception):
        pass

    seen = []

    class Loader:
        @staticmethod
        def load_json(value):
            seen.append(value)
            raise Refused("no")

    monkeypatch.setattr(proc_hub, "JsonLoader", Loader)
    with pytest.raises(Refused):
        proc.join("{}", "id", "id")
    assert seen == ["{}"]

    class Factory:
        @staticmethod
        def create_or_get(value):
            seen.append(value)
            raise Refused("no record")

    monkeypatch.setattr(proc_hub, "ConnConfFactory", Factory)
    with pytest.raises(Refused):
        proc.join(RIGHT, "id", "id")
    assert seen[-1] is RIGHT and worker.calls("RunSteps") == []


def test_a_missing_argument_fails_at_the_call_and_sends_nothing(proc, worker):
    with pytest.raises(TypeError):
        proc.handle_missing("CUSTOM")
    assert worker.calls("RunSteps") == []


def test_a_refused_step_reaches_the_caller_and_is_not_recorded(proc, worker):
    worker.refuse("RunSteps", "No column a", "KeyError: a")
    with pytest.raises(SystemError, match="^Error occurred while running step: No column a\nKeyError: a$"):
        proc.delete_columns(["a"])
    assert proc.sheet_hub.ws.step_list == []


@pytest.mark.parametrize(
    "column_list, outcome",
    [
        # claims more entries than memory holds, and has none: refused at once
        ("Huge()", ["TypeError 'Huge' object is not iterable", "small"]),
        # claims a billion entries, holds two: one true for each entry it holds
        ("Lying(['a', 'b'])", ["sent [True, True]", "small"]),
    ],
)
def test_an_ascending_list_is_sized_by_the_entries_not_the_claimed_length(tmp_path, column_list, outcome):
    # The all-true list once took its size from len(): a list claiming a billion entries filled 8 GB for seconds
    # before anything was checked (the child's address space is capped in case it does).
    script = (
        "import os, resource, sys\n"
        "from norvanecore import proc_hub\n"
        "from norvanecore.steps import StepParam\n"
        "class Huge:\n"
        "    def __len__(self):\n"
        "        return sys.maxsize\n"
        "class Lying(list):\n"
        "    def __len__(self):\n"
        "        return 10 ** 9\n"
        "class Recording(proc_hub.Process):\n"
        "    def run_step(self, step, record_step=True):\n"
        "        print('sent', step.step_params[StepParam.ASCENDING_LIST])\n"
        "size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
        "if 'libasan' not in os.environ.get('LD_PRELOAD', ''):  # the sanitizer's shadow needs terabytes\n"
        "    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "try:\n"
        f"    Recording(node=None, worker=None).sort_column({column_list})\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
        "grown_mb = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024\n"
        "print('small' if grown_mb < 100 else f'{grown_mb} MB')\n"
    )
    out = child_processes.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert [line for line in out.stdout.splitlines() if not line.startswith("{")] == outcome
