"""Worker-only step analysis: which steps need a worker, duplicate snippet names, step list replacement."""

import base64

import pytest

from norvanecore.steps import Step, StepParam, StepType
from norvanecore.util import CodeMetaUtil
from norvanecore.wrangle import WrangleC


def step(step_type, run_on_node=None, **params):
    s = Step()
    s.step_type = StepType[step_type]
    s.step_params = {StepParam[k]: v for k, v in params.items()}
    s.run_on_node = run_on_node
    return s


def b64(code):
    return base64.b64encode(code.encode()).decode()


PLAIN = b64("def f(df):\n    return df\n")
REMOTE = b64("@worker_required\ndef f(df):\n    return df\n")


def join(conn):
    return step("JOIN", CONN_CONF=conn)


def snippet(path, code=PLAIN):
    return step("RUN_CODE", CODE_BLOCK=code, SNIPPET_PATH=path, SNIPPET_PARAMS={})


IN_MEMORY = {"conn_type": "IN_MEMORY"}
LOCAL_FILE = {"conn_type": "LOCAL_DATASET", "file_path": "a.csv"}
BROKEN = {"no": "conn_type"}


@pytest.mark.parametrize(
    "steps, expected",
    [
        ([], False),
        ([step("SORT"), join(IN_MEMORY), step("RUN_CODE", CODE_BLOCK=PLAIN), snippet("f.py")], False),
        ([step("SORT", run_on_node=True)], True),
        ([join(LOCAL_FILE)], True),
        ([step("RUN_CODE", CODE_BLOCK=REMOTE)], True),
        # the walk stops at the first hit: the broken join and the undecodable code after it are never read
        ([step("NODE_PREDICT"), join(BROKEN), step("RUN_CODE", CODE_BLOCK="x")], True),
    ],
)
def test_has_node_only_step(steps, expected):
    assert WrangleC.has_node_only_step(steps) is expected


def test_failures_of_a_step_before_any_hit_pass_unchanged():
    with pytest.raises(ValueError, match="conn_type"):
        WrangleC.has_node_only_step([join(BROKEN), step("NODE_PREDICT")])
    with pytest.raises(KeyError):
        WrangleC.has_node_only_step([step("RUN_CODE", SNIPPET_PATH="f.py")])


def test_snippets_that_need_a_worker(monkeypatch):
    monkeypatch.setattr(CodeMetaUtil, "is_worker_required_parsed", staticmethod(lambda tree, name: name == "big"))
    assert WrangleC.has_node_only_step([snippet("f.py")]) is False
    assert WrangleC.has_node_only_step([snippet("s/big.py", b64("def big(df):\n    return df\n"))]) is True


@pytest.mark.parametrize(
    "paths, expected",
    [
        ([], []),
        (["a/clean.py", "b/clean.py"], ["clean"]),
        (["a/clean.py", "a/clean.py"], []),
        (["a/clean.py", "b/clean.py", "c/clean.py"], ["clean"]),
        (["a/x.py", "b/y.py", "c/y.txt", "d/x.tar.py", "e/x.py"], ["y", "x"]),
        (["a/.env", "b/.env", "c/.env.py"], [".env"]),
        (["a/keep.", "b/keep"], []),
    ],
)
def test_duplicate_snippets(paths, expected):
    steps = [snippet(p) for p in paths] + [step("RUN_CODE", CODE_BLOCK=PLAIN), step("SORT", SNIPPET_PATH="q/x.py")]
    assert WrangleC.get_duplicate_snippets(steps) == expected


APPLIED = [step("SORT", COLUMN_LIST=["a"]), step("RUN_CODE", CODE_BLOCK=PLAIN)]


def applied():
    return [step("SORT", COLUMN_LIST=["a"]), step("RUN_CODE", CODE_BLOCK=PLAIN)]


@pytest.mark.parametrize(
    "new, expected",
    [
        ([], (False, False, True)),
        (applied(), (False, False, False)),
        (applied() + [step("NODE_PREDICT")], (True, True, False)),
        (applied() + [step("RUN_CODE", CODE_BLOCK=REMOTE)], (True, False, False)),
        ([step("SORT", COLUMN_LIST=["b"]), applied()[1], step("NODE_PREDICT")], (True, True, True)),
        ([step("SORT", COLUMN_LIST=["b"]), applied()[1]], (False, False, True)),
        (applied()[:1], (False, False, True)),
        # an absent run-on-node flag differs from false
        ([step("SORT", run_on_node=False, COLUMN_LIST=["a"]), applied()[1]], (False, False, True)),
    ],
)
def test_analyze_node_sync_steps(new, expected):
    assert WrangleC.analyze_node_sync_steps(APPLIED, new) == expected


def test_analysis_of_an_empty_applied_list():
    assert WrangleC.analyze_node_sync_steps([], []) == (False, False, False)
    assert WrangleC.analyze_node_sync_steps([], [step("NODE_RUN_SQL")]) == (True, True, False)
    with pytest.raises(TypeError):
        WrangleC.analyze_node_sync_steps(APPLIED, iter(APPLIED))
