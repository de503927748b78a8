"""Custom code and snippet steps: users' code decoded, wrapped and run for real."""

import base64
import binascii

import pandas as pd
import warnings

import pytest

import norvanecore.wrangle as wrangle_module
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC


def encoded(code: str) -> str:
    return base64.b64encode(code.encode("utf-8")).decode("ascii")


def code_step(code=None, encoded_code=None, step_type="RUN_CODE", **params):
    s = Step()
    s.step_type = StepType[step_type]
    s.step_params = {
        StepParam.CODE_BLOCK: encoded_code if encoded_code is not None else encoded(code),
        **{StepParam[k]: v for k, v in params.items()},
    }
    return s


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 2, 3]}, index=[10, 11, 12])


# --- removing a common indent ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "code, expected",
    [
        # only a leading indent goes: the blanks inside the string of a less indented line stay
        ("    x = 1\n  y = '    z'\n", "x = 1\n  y = '    z'\n"),
        ("    x = 1\n        y = 2", "x = 1\n    y = 2\n"),
        ("\tx = 1\n\ty = 2", "x = 1\ny = 2\n"),
        ("  a\r\n  b\r\n", "a\nb\n"),
        ("\r\n   \r\n    a\n\n    b", "\n   \na\n\nb\n"),  # blank lines before the first statement stay
        ("\n\nx = 1\r\n  y\r\n", "\n\nx = 1\r\n  y\r\n"),  # first statement in the first column: unchanged
        ("# note\n    x = 1\n", "# note\n    x = 1\n"),
        ("   \n\t\n", "   \n\t\n"),  # no statement at all
        ("  a\u2028  b", "a\nb\n"),  # splitlines' other separators
    ],
)
def test_remove_indents(code, expected):
    assert WrangleC.remove_indents(code) == expected


def test_stored_code_is_decoded_and_unindented():
    assert WrangleC.get_custom_code_block(code_step("  x = 'é'\n")) == "x = 'é'\n"
    with pytest.raises(binascii.Error):
        WrangleC.get_custom_code_block(code_step(encoded_code="eA="))
    with pytest.raises(UnicodeDecodeError):
        WrangleC.get_custom_code_block(code_step(encoded_code=base64.b64encode(b"\xff").decode()))
    with pytest.raises(AssertionError) as err:
        WrangleC.get_custom_code_block(code_step("x = 1", step_type="RUN_SQL"))
    assert str(err.value) == ""


# --- executing a block: namespaces, registry, result to frame --------------------------------------------------


def run_block(df, body, name="f"):
    return WrangleC._exec_code(df, code_block=body, primary_function_name=name)


@pytest.mark.parametrize(
    "returned, columns, rows",
    [
        ("None", ["result"], [[None]]),
        ("[1, 2]", ["result"], [[[1, 2]]]),
        ("5", ["result"], [[5]]),
        ("pd.Series([7, 8], index=['a', 'b'])", ["index", "result"], [["a", 7], ["b", 8]]),
        ("df.set_index(pd.Index(pd.to_datetime(['2024-01-01'] * 3), name='when'))", ["a"], [[1], [2], [3]]),
        ("df.set_index([pd.Index(['x', 'y', 'z'], name='k'), 'a'])", ["k", "a"], [["x", 1], ["y", 2], ["z", 3]]),
    ],
)
def test_result_becomes_a_frame_with_a_plain_index(frame, returned, columns, rows):
    result = run_block(frame, f"def f(df):\n    return {returned}\n")
    assert isinstance(result, pd.DataFrame)
    assert list(result.columns) == columns and result.values.tolist() == rows
    assert list(result.index) == list(range(len(rows)))


def test_problems_with_the_result_are_printed_not_raised(frame, capsys):
    code = "def f(df):\n    class OddSeries:\n        pass\n    return OddSeries()\n"
    result = run_block(frame, code)
    assert type(result).__name__ == "OddSeries"
    err = capsys.readouterr().err.splitlines()
    assert err[0].startswith("The result is not a dataframe and could not turn it into one If using all scalar")
    assert err[1] == "Could not reset index. 'OddSeries' object has no attribute 'index'"


def test_code_runs_with_the_module_namespace_as_globals(frame):
    # module-level names of the block land in its own locals: its functions do not see them
    with pytest.raises(NameError, match="LIMIT"):
        run_block(frame, "LIMIT = 1\ndef f(df):\n    return df.head(LIMIT)\n")
    result = run_block(frame, "def f(df):\n    return pd.DataFrame({'engine': [WrangleC.__name__, sys.__name__]})\n")
    assert result["engine"].tolist() == ["WrangleC", "sys"]
    assert "LIMIT" not in vars(wrangle_module)


def test_chained_assignment_warnings_stay_off_afterwards(frame):
    # Only a pandas that warns about chained assignment (SettingWithCopyWarning, gone with copy-on-write in
    # pandas 3) has them switched off; another keeps the option as its user set it.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas 3 deprecates the option
        pd.set_option("mode.chained_assignment", "warn")
    run_block(frame, "def f(df):\n    return df\n")
    expected = None if hasattr(pd.errors, "SettingWithCopyWarning") else "warn"
    assert pd.get_option("mode.chained_assignment") == expected


@pytest.mark.parametrize(
    "code, error, message",
    [
        (
            "def f(df):\n    return df\n__func_registry.append(f)\n",
            SystemError,
            "Could not register function f(). Please try again",
        ),
        ("def g(df):\n    return df\n", NameError, "name 'f' is not defined"),
        ("def f(df):\n    return df +\n", SyntaxError, "invalid syntax"),
        ("def f(df):\n    raise LookupError('user')\n", LookupError, "user"),
    ],
)
def test_failures_of_the_block(frame, code, error, message):
    with pytest.raises(error) as err:
        run_block(frame, code)
    assert message in str(err.value)


@pytest.mark.parametrize("name", ["my-snippet", "f()", "class", "a b", ""])
def test_a_name_that_is_no_identifier_is_refused_before_anything_runs(frame, tmp_path, name):
    marker = tmp_path / "ran"
    code = f"open({str(marker)!r}, 'w').close()\ndef f(df):\n    return df\n"
    with pytest.raises(SystemError) as err:
        run_block(frame, code, name)
    assert str(err.value) == f"Could not register function {name}(). Its name is not a valid identifier"
    assert not marker.exists()


# --- the step: plain code --------------------------------------------------------------------------------------


def test_plain_code_runs_inside_one_wrapper(frame):
    code = '''
    import math

    TEXT = """first
    second"""

    def helper(x):
        return x * math.pi

    def main(df):
        df = df.assign(b=helper(df["a"]), t=TEXT)
        return df
    '''
    result = WrangleC().run_step(frame, code_step(code))
    assert result["b"].tolist() == pytest.approx([3.14159265, 6.2831853, 9.42477796])
    # every line of the code is indented for the wrapper, a string's continuation lines too
    assert result["t"][0] == "first\n    second"
    assert list(result.index) == [0, 1, 2]


def test_the_wrapper_text(frame, monkeypatch):
    seen = []
    monkeypatch.setattr(
        WrangleC,
        "_exec_code",
        staticmethod(
            lambda df, code_block, primary_function_name: seen.append((code_block, primary_function_name)) or df
        ),
    )
    WrangleC._step_run_code(frame, code_step("def clean(df):\n    return df"))
    WrangleC._step_run_code(frame, code_step("  def clean(df):\n      return df"))
    assert seen == [
        (
            "def __wrap_clean(__wrap_df):\n    def clean(df):\n        return df\n    \n"
            "    __wrap_df = clean(__wrap_df)\n    \n\n    return __wrap_df\n\n",
            "__wrap_clean",
        ),
        (
            "def __wrap_clean(__wrap_df):\n    def clean(df):\n        return df\n    \n    \n"
            "    __wrap_df = clean(__wrap_df)\n    \n\n    return __wrap_df\n\n",
            "__wrap_clean",
        ),
    ]


@pytest.mark.parametrize(
    "signature, message",
    [
        (
            "df, n=3",
            "The last function in your code main() must take only one parameter named df. It takes 2 "
            "parameters. E.g. def my_operation(df): ...",
        ),
        (
            "",
            "The last function in your code main() must take only one parameter named df. It takes 0 "
            "parameters. E.g. def my_operation(df): ...",
        ),
        (
            "data",
            "The last function in your code main() must take a param named df. Current param name is data. "
            "E.g. def my_operation(df): ...",
        ),
    ],
)
def test_plain_code_checks(frame, signature, message):
    with pytest.raises(AttributeError) as err:
        WrangleC._step_run_code(frame, code_step(f"def main({signature}):\n    return 1\n"))
    assert str(err.value) == message


# --- the step: snippets ----------------------------------------------------------------------------------------

SNIPPET = '''
def keep_top(df, n: int = 3, label: str = None):
    """Keeps the first rows."""
    out = df.head(n)
    if label is not None:
        out = out.assign(label=label)
    return out
'''


def test_snippet_step_passes_the_parameters_by_name(frame):
    params = {"n": 2}
    s = code_step(SNIPPET, SNIPPET_PATH="/snips/keep_top.py", SNIPPET_PARAMS=params)
    result = WrangleC().run_step(frame, s)
    assert result.to_dict("list") == {"a": [1, 2]}
    # the snippet library adds the missing parameter to the step's own mapping; the call passes None
    assert params == {"n": 2, "label": None}


def test_snippet_wrapper_text(frame, monkeypatch):
    seen = []
    monkeypatch.setattr(
        WrangleC,
        "_exec_code",
        staticmethod(lambda df, code_block, primary_function_name: seen.append(code_block) or df),
    )
    WrangleC._step_run_code(
        frame, code_step(SNIPPET, SNIPPET_PATH="keep_top.py", SNIPPET_PARAMS={"n": 1, "label": "x"})
    )
    WrangleC._step_run_code(
        frame, code_step("def bare(df):\n    return df\n", SNIPPET_PATH="bare.py", SNIPPET_PARAMS={})
    )
    assert seen[0].endswith(
        "    __wrap_df = keep_top(\n        __wrap_df,\n        n=1, \n        label='x', \n"
        "    )\n\n    return __wrap_df\n\n"
    )
    assert seen[1].endswith("    __wrap_df = bare(\n        __wrap_df,\n    )\n\n    return __wrap_df\n\n")


def test_snippet_failures(frame):
    with pytest.raises(KeyError):
        WrangleC._step_run_code(frame, code_step(SNIPPET, SNIPPET_PATH="keep_top.py"))
    with pytest.raises(NameError, match="other"):
        WrangleC._step_run_code(frame, code_step(SNIPPET, SNIPPET_PATH="other.py", SNIPPET_PARAMS={}))
    params = {"n": 1}
    with pytest.raises(SystemError) as err:
        WrangleC._step_run_code(frame, code_step(SNIPPET, SNIPPET_PATH="/snips/my-snippet.py", SNIPPET_PARAMS=params))
    assert str(err.value) == "Could not register function my-snippet(). Its name is not a valid identifier"
    assert params == {"n": 1}


def test_libraries_load_at_their_first_step(run_python):
    out = (
        run_python("""
        import base64, sys
        import pandas as pd
        from norvanecore.steps import Step, StepParam, StepType
        from norvanecore.wrangle import WrangleC

        def step(t, **p):
            s = Step()
            s.step_type = StepType[t]
            s.step_params = {StepParam[k]: v for k, v in p.items()}
            return s

        code = base64.b64encode(b"def f(df):\\n    return df\\n").decode()
        loaded = lambda: [m for m in ("norvanecore.snippets_assist", "duckdb", "lz4") if m in sys.modules]
        df = pd.DataFrame({"a": [1]})
        WrangleC().run_step(df, step("RUN_CODE", CODE_BLOCK=code))
        WrangleC._compress_df("gzip", b"x")
        print(loaded())
        WrangleC().run_step(df, step("RUN_CODE", CODE_BLOCK=code, SNIPPET_PATH="f.py", SNIPPET_PARAMS={}))
        print(loaded())
        sql = base64.b64encode(b"SELECT a FROM t").decode()
        WrangleC().run_step(df, step("RUN_SQL", CODE_BLOCK=sql, TABLE_NAME="t"))
        WrangleC._compress_df("lz4", b"x")
        print(loaded())
    """)
        .check()
        .stdout.splitlines()
    )
    assert out == ["[]", "['norvanecore.snippets_assist']", "['norvanecore.snippets_assist', 'duckdb', 'lz4']"]


# --- capturing a function's source -----------------------------------------------------------------------------


def captured_example(df):
    return df


def test_function_source_capture(capsys, monkeypatch):
    assert WrangleC._get_custom_function_code(captured_example) == "def captured_example(df):\n    return df\n"
    assert WrangleC._get_custom_function_code(5) == ""
    assert capsys.readouterr().out == ""
    assert WrangleC._get_custom_function_code(len) == ""
    assert capsys.readouterr().out.startswith(
        "Could not capture code, and therefore cannot create a step. Code execution completed as usual. "
    )


def test_function_source_capture_lets_interrupts_through(monkeypatch):
    import inspect

    def interrupted(obj):
        raise KeyboardInterrupt

    monkeypatch.setattr(inspect, "getsource", interrupted)
    with pytest.raises(KeyboardInterrupt):
        WrangleC._get_custom_function_code(captured_example)
