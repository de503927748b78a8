"""Snippet steps: a snippet found by name under "snippets" (the working folder first, then beside the callers'
source files) runs as one RUN_CODE step with its sharing-form path, its whole source and the call's keywords."""

import base64
import importlib.util
import os
import sys
import types

import pytest

from norvanecore import proc_hub

from proc_steps import proc, procs, sent  # noqa: F401  (fixtures)
import child_processes

SNIPPET = '''def clean_text(df, column: str, lower: bool = True, tags: list[str] | None = None):
    """Cleans a text column (é and ß stay).

    :param column: the column to clean
    """
    return df
'''


def write(folder, name="clean_text", source=SNIPPET):
    path = folder / "snippets" / (name + ".py")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(source, encoding="utf-8")
    return path


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home folder of this test's own, with a working folder in it that is current."""
    home = tmp_path / "home"
    (home / "work").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(home / "work")
    return home


def caller(folder):
    """A module in `folder` whose function calls run_snippet, so its source file is on the call stack."""
    path = folder / "runner.py"
    path.write_text("def run(proc, name, **kwargs):\n    proc.run_snippet(name, **kwargs)\n")
    spec = importlib.util.spec_from_file_location(f"runner_{abs(hash(str(folder)))}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.run


def test_a_snippet_in_the_working_folder_goes_whole_with_the_calls_keywords(proc, worker, home):
    write(home / "work")
    assert proc.run_snippet("clean_text", lower=False, column="name", tags=["a", "b"]) is None
    [(step_type, params)] = sent(worker)
    assert step_type == "RUN_CODE" and [k for k, _ in params] == ["SNIPPET_PATH", "CODE_BLOCK", "SNIPPET_PARAMS"]
    params = dict(params)
    assert params["SNIPPET_PATH"] == os.path.join("snippets", "clean_text.py")
    assert "\n" not in params["CODE_BLOCK"]
    assert base64.b64decode(params["CODE_BLOCK"]).decode("utf-8") == SNIPPET
    assert list(params["SNIPPET_PARAMS"].items()) == [("lower", False), ("column", "name"), ("tags", ["a", "b"])]
    [step] = proc.sheet_hub.ws.step_list
    assert step.step_params[proc_hub.StepParam.SNIPPET_PARAMS] == {"lower": False, "column": "name", "tags": ["a", "b"]}


def test_without_keywords_the_parameters_are_empty(proc, worker, home):
    write(home / "work")
    proc.run_snippet(snippet_name="clean_text")
    assert dict(sent(worker)[0][1])["SNIPPET_PARAMS"] == {}


def test_the_working_folder_wins_over_a_callers_folder(proc, worker, home):
    write(home / "work", source=SNIPPET.replace("stay", "stay here"))
    write(home / "proj")
    caller(home / "proj")(proc, "clean_text")
    assert "stay here" in base64.b64decode(dict(sent(worker)[0][1])["CODE_BLOCK"]).decode("utf-8")


def test_a_snippet_beside_the_callers_source_file_has_its_home_path_shared(proc, worker, home):
    write(home / "proj")
    caller(home / "proj")(proc, "clean_text", column="x")
    [(_, params)] = sent(worker)
    params = dict(params)
    assert params["SNIPPET_PATH"] == "~/proj/snippets/clean_text.py"
    assert params["SNIPPET_PARAMS"] == {"column": "x"}


def test_a_name_with_a_folder_part_reads_below_snippets(proc, worker, home):
    write(home / "work", "text/clean", SNIPPET.replace("clean_text", "clean"))
    meta, code = proc._load_snippet("text/clean")
    assert meta.snippet_path == os.path.join("snippets", "text/clean.py") and meta.primary_function_name == "clean"
    assert [p.name for p in meta.params] == ["column", "lower", "tags"] and code.startswith("def clean(df")


def test_the_snippet_is_loaded_through_the_instance_and_its_answer_unpacked_with_care(proc, worker):
    proc._load_snippet = lambda name: (types.SimpleNamespace(snippet_path="~/s/" + name + ".py"), "def x(df): pass")
    proc.run_snippet("x", n=1)
    assert sent(worker) == [
        (
            "RUN_CODE",
            [
                ("SNIPPET_PATH", "~/s/x.py"),
                ("CODE_BLOCK", base64.b64encode(b"def x(df): pass").decode()),
                ("SNIPPET_PARAMS", {"n": 1}),
            ],
        )
    ]
    proc._load_snippet = lambda name: ("def x(df): pass",)
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        proc.run_snippet("x")
    assert len(worker.calls("RunSteps")) == 1


def test_a_snippet_found_nowhere_is_named_in_the_error(proc, worker, home):
    with pytest.raises(FileNotFoundError) as raised:
        proc.run_snippet("clean_text", column="x")
    assert str(raised.value) == (
        "Could not locate snippet 'clean_text'. Please make sure "
        f"{os.path.join('snippets', 'clean_text.py')} exists in the same directory as "
        "where the snippet is run from."
    )
    lookup = raised.value.__context__  # the lookup's own error
    assert isinstance(lookup, FileNotFoundError) and str(lookup) == (
        os.path.join("snippets", "clean_text.py") + " could not be located in any directory in the caller stack"
    )
    assert worker.calls("RunSteps") == []


def test_a_failing_lookup_of_any_kind_becomes_the_same_error(proc, worker, home, monkeypatch):
    monkeypatch.setattr(proc_hub.Process, "get_file_path_in_caller_stack", staticmethod(lambda p: None))
    with pytest.raises(FileNotFoundError, match="^Could not locate snippet 'clean_text'") as raised:
        proc._load_snippet("clean_text")
    assert isinstance(raised.value.__context__, TypeError)  # os.path.exists(None)


@pytest.mark.parametrize(
    "source",
    [
        "def other(df):\n    return df\n",  # no function named like the file
        "def clean_text(:\n",  # does not parse
    ],
)
def test_a_snippet_marked_with_errors_is_still_sent(proc, worker, home, source):
    write(home / "work", source=source)
    meta, _ = proc._load_snippet("clean_text")
    assert meta.has_errors
    proc.run_snippet("clean_text")
    assert len(sent(worker)) == 1


def test_a_found_file_that_cannot_be_read_fails_with_the_interpreters_own_error(proc, worker, home):
    path = write(home / "work")
    path.write_bytes(b"def clean_text(df):\n    return df  # \xff\xfe\n")
    try:
        open(path).read()
    except UnicodeDecodeError as error:
        expected = error
    else:
        pytest.skip("the default encoding reads any byte")
    with pytest.raises(UnicodeDecodeError) as raised:
        proc.run_snippet("clean_text")
    assert str(raised.value) == str(expected)
    path.unlink()
    path.mkdir()
    with pytest.raises(IsADirectoryError):
        proc.run_snippet("clean_text")
    assert worker.calls("RunSteps") == []


def test_a_primary_function_without_df_fails_before_sending(proc, worker, home):
    write(home / "work", source="def clean_text(frame):\n    return frame\n")
    with pytest.raises(AttributeError):
        proc.run_snippet("clean_text")
    assert worker.calls("RunSteps") == []


def test_a_refused_snippet_step_is_not_recorded(proc, worker, home):
    write(home / "work")
    worker.refuse("RunSteps", "clean_text() got an unexpected keyword argument 'colour'")
    with pytest.raises(SystemError, match="unexpected keyword argument 'colour'"):
        proc.run_snippet("clean_text", colour="red")
    assert proc.sheet_hub.ws.step_list == []


def test_the_snippet_library_is_loaded_at_the_first_snippet_only(tmp_path):
    write(tmp_path)
    script = (
        "import sys\n"
        "from norvanecore import proc_hub\n"
        "before = 'norvanecore.snippets_assist' in sys.modules\n"
        "meta, code = proc_hub.Process(node=None, worker=None)._load_snippet('clean_text')\n"
        "print('=>', before, 'norvanecore.snippets_assist' in sys.modules, type(meta).__name__)\n"
    )
    out = child_processes.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True)
    # the handle's finaliser may log on stdout at exit: only this script's own line counts
    assert [line.split() for line in out.stdout.splitlines() if line.startswith("=>")] == [
        ["=>", "False", "True", "SnippetMeta"]
    ]
