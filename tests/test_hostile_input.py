"""Hostile input by fault class, each case a script in its own interpreter: a clear Python error or the right
result, never a signal. The classes are those C++ meets where it reads what Python code hands it: one
container's length trusted for another's, the type of a result left unchecked, a C text that a conversion did
not give, a reference or a buffer pointer kept across a call that may drop it.
"""

import signal
import textwrap

import pytest

# Each script ends by printing what its call gave: "= <repr>" or "<error type>: <message>".
PRELUDE = """
import gc, sys
import numpy as np
import pandas as pd

def shown(call):
    try:
        value = call()
    except Exception as e:
        text = f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"
    else:
        text = f"= {value!r}"
    return text.encode("ascii", "backslashreplace").decode()
"""

LENGTHS = {
    "row-wise formula over a frame whose index is longer than its columns": (
        """
        from norvanecore import wrangle
        class Longer(pd.DataFrame):
            @property
            def _constructor(self):
                return Longer
        frame = Longer({"A": [1, 2]})
        longer = pd.RangeIndex(100_000)
        Longer.index = property(lambda self: longer)
        rows = wrangle._FormulaRows("WrangleC2.nvx_abs(_nvx_row['A'])")
        print(shown(lambda: rows.over_frame(frame)))
    """,
        "ValueError: the values of a column for the frame's rows: expected 100000 values, got 2",
    ),
    "row-wise formula step whose extension column iterates fewer values than its length": (
        """
        from norvanecore.wrangle import WrangleC
        from norvanecore.steps import Step, StepType, StepParam
        class Short(pd.arrays.IntegerArray):
            def __iter__(self):
                return iter(list(super().__iter__())[:1])
            def _from_backing_data(self, *a):
                return self
        values = pd.array([1, 2, 3], dtype="Int64")
        column = Short(values._data, values._mask)
        frame = pd.DataFrame({"A": pd.Series(column)})
        assert type(frame["A"].array) is Short
        step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "B", StepParam.FORMULA_EXPRESSION: "N(col[A])"})
        print(shown(lambda: WrangleC().run_step(frame, step)["B"].tolist()))
    """,
        "ValueError: the values of a column for the frame's rows: expected 3 values, got 1",
    ),
    "zoned EDATE by rows with a count column whose tolist() is short": (
        """
        from norvanecore.wrangle2 import WrangleC2 as W
        class Short(pd.Series):
            @property
            def _constructor(self):
                return Short
            def tolist(self):
                return [1]
        dates = pd.Series(pd.to_datetime(["2024-01-31", "2024-02-10", "2024-03-10"]).tz_localize("America/New_York"))
        counts = Short([object(), 1, 2], dtype=object)
        print(shown(lambda: W.nvx_edate_m_fast("PANDAS", 3, dates, counts)))
    """,
        "ValueError: the counts for the dates: expected 3 values, got 1",
    ),
    # The mask's one entry sits a terabyte before its second: reading past it faults at once.
    "integer twin of a nullable column whose mask is shorter than its values": (
        """
        from norvanecore.wrangle2 import WrangleC2 as W
        column = pd.array([1, -2 ** 63, 3], dtype="Int64")
        column._mask = np.lib.stride_tricks.as_strided(np.zeros(1, dtype=bool), shape=(1,), strides=(1 << 40,))
        series = pd.Series(column, copy=False)
        # what pandas' own expression gives for such an array, the twin gives too
        print(shown(lambda: W.nvx_abs_fast("PANDAS", 3, series)) == shown(lambda: np.absolute(series)))
    """,
        "True",
    ),
    "two-operand integer twin of a nullable column whose mask is shorter than its values": (
        """
        from norvanecore.wrangle2 import WrangleC2 as W
        column = pd.array([1, 2 ** 62, 3], dtype="Int64")
        column._mask = np.lib.stride_tricks.as_strided(np.zeros(1, dtype=bool), shape=(1,), strides=(1 << 40,))
        series = pd.Series(column, copy=False)
        print(shown(lambda: W.nvx_power_fast("PANDAS", 3, series, 2).tolist()) == shown(lambda: (series ** 2).tolist()))
    """,
        "True",
    ),
}

RESULT_TYPES = {
    "zoned EDATE by rows whose counts' tolist() gives a tuple": (
        """
        from norvanecore.wrangle2 import WrangleC2 as W
        class Tupled(pd.Series):
            @property
            def _constructor(self):
                return Tupled
            def tolist(self):
                return tuple(super().tolist())
        dates = pd.Series(pd.to_datetime(["2024-01-31", "2024-02-10"]).tz_localize("America/New_York"))
        print(shown(lambda: [str(d) for d in W.nvx_edate_m_fast("PANDAS", 2, dates, Tupled([1, 2], dtype=object))]))
    """,
        "= ['2024-02-29 00:00:00-05:00', '2024-04-10 00:00:00-04:00']",
    ),
    "row function whose code is a text": (
        """
        from norvanecore import wrangle
        rows = wrangle._FormulaRows("1+1")
        rows._code = "1+1"
        print(shown(lambda: (rows({}), rows.over_frame(pd.DataFrame({"A": [5, 6]})).tolist())))
    """,
        "= (2, [2, 2])",
    ),
    "row function whose code is neither text nor code": (
        """
        from norvanecore import wrangle
        rows = wrangle._FormulaRows("1+1")
        rows._code = 12
        print(shown(lambda: rows.over_frame(pd.DataFrame({"A": [5, 6]}))))
    """,
        "TypeError: eval() arg 1 must be a string, bytes or code object",
    ),
    "row function whose code has free variables": (
        """
        from norvanecore import wrangle
        def closure():
            x = 1
            return (lambda: x).__code__
        rows = wrangle._FormulaRows("1+1")
        rows._code = closure()
        print(shown(lambda: rows.over_frame(pd.DataFrame({"A": [5, 6]}))))
    """,
        "TypeError: code object passed to eval() may not contain free variables",
    ),
    "formula step whose compiler hook gives the text back": (
        """
        from norvanecore.wrangle import WrangleC
        from norvanecore.steps import Step, StepType, StepParam
        class Hooked(WrangleC):
            @staticmethod
            def _get_lambda_compiled(text):
                return text
        import norvanecore.wrangle as module
        module.WrangleC = Hooked
        step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "B", StepParam.FORMULA_EXPRESSION: "N(col[A])"})
        print(shown(lambda: Hooked().run_step(pd.DataFrame({"A": [1, 2]}), step)["B"].tolist()))
    """,
        "= [1, 2]",
    ),
}

C_TEXTS = {
    "a response record named by a lone surrogate": (
        """
        from norvanecore.webs_gateway import WebSocketClient
        print(shown(lambda: WebSocketClient._create_response_obj("\\ud800", {})))
    """,
        "AttributeError: module 'norvanecore.api_def' has no response record '\\ud800Response'",
    ),
}


# Code that a read of the catalogue runs (here a replaced WrangleC2 whose catalogue is a property) converts
# other formulas meanwhile: the store of converted texts fills past its bound and is emptied, and the last
# conversion is another's.
REFERENCES = {
    "formula conversion whose catalogue read empties the store": (
        """
        import norvanecore.wrangle as module
        from norvanecore.wrangle import WrangleC
        real = module.WrangleC2
        armed = []
        class Catalogue:
            def __getattr__(self, name):
                return getattr(real, name)
            @property
            def arr_fn(self):
                while armed:
                    armed.pop()
                    for i in range(300):
                        WrangleC._convert_to_pandas_function("PANDAS", 3, f"ABS({i})", True)
                    [object() for _ in range(10_000)]
                return real.arr_fn
        module.WrangleC2 = Catalogue()
        formula = "ABS(1.5) + LEN(col[A])"
        first = WrangleC._convert_to_pandas_function("PANDAS", 3, formula, True)
        if AFTER_ANOTHER:   # the formula's text then comes from the store, not as the last conversion
            WrangleC._convert_to_pandas_function("PANDAS", 3, "ABS(2)", True)
        armed.append(True)
        print(shown(lambda: WrangleC._convert_to_pandas_function("PANDAS", 3, formula, True) == first))
    """,
        "= True",
    ),
    # An object column's subclass keeps its type through nan_to_num; the twin writes each empty slot back
    # through the subclass, whose write empties the list its tolist() handed out.
    "REPLACE_EMPTY_NUM twin whose column's writes empty the list tolist() gave": (
        """
        from norvanecore.wrangle2 import WrangleC2 as W
        shared = []
        class Hostile(np.ndarray):
            def reshape(self, *shape):
                return self
            def tolist(self):
                shared[:] = [None, 1, None, float("nan")]
                return shared
            def __setitem__(self, at, value):
                shared.clear()
                [object() for _ in range(1000)]
                np.ndarray.__setitem__(self, at, value)
        col = np.array([None, 1, None, float("nan")], dtype=object).view(Hostile)
        print(shown(lambda: list(W.nvx_replace_empty_num_fast("PANDAS", 4, col, 0))))
    """,
        "= [0, 1, 0, 0]",
    ),
}
REFERENCES["formula conversion from the store whose catalogue read empties the store"] = (
    "AFTER_ANOTHER = True\n"
    + textwrap.dedent(REFERENCES["formula conversion whose catalogue read empties the store"][0]),
    "= True",
)
REFERENCES["formula conversion whose catalogue read empties the store"] = (
    "AFTER_ANOTHER = False\n"
    + textwrap.dedent(REFERENCES["formula conversion whose catalogue read empties the store"][0]),
    "= True",
)

# Code run between two reads of an array's slots (documented as unsafe: resize without the reference check)
# moves the slots; the pointer C++ holds must not be read after it.
BUFFERS = {
    "text twin while a str subclass's replace resizes the column's array": (
        """
        from norvanecore.wrangle2 import WrangleC2 as W
        values = np.empty(4, dtype=object)
        class Growing(str):
            def replace(self, *args):
                values.resize(1_000_000, refcheck=False)
                [object() for _ in range(1000)]
                return str.replace(self, *args)
        values[:] = [Growing("ab") for _ in range(4)]
        print(shown(lambda: W.nvx_replace2_fast("PANDAS", 4, pd.Series(values, dtype=object, copy=False), "a", "b").tolist()))
    """,
        "ValueError: cannot resize an array that references or is referenced",
    ),
    "DATE twin while int() of an element resizes the column's array": (
        """
        from norvanecore.wrangle2 import WrangleC2 as W
        values = np.empty(4, dtype=object)
        class Growing:
            def __index__(self):
                values.resize(1_000_000, refcheck=False)
                [object() for _ in range(1000)]
                return 3
            __int__ = __index__
        values[:] = [Growing() for _ in range(4)]
        print(shown(lambda: W.nvx_date_fast("PANDAS", 4, 2024, values, 1)))
    """,
        "ValueError: cannot resize an array that references or is referenced",
    ),
    "worksheet save whose archive buffer is resized by the path's own methods": (
        """
        import io, os, tempfile
        import norvanecore.local_dataset as module
        arrays = []
        class Buffer(io.BytesIO):
            def getvalue(self):
                arrays.append(np.frombuffer(super().getvalue(), dtype=np.uint8).copy())
                return arrays[-1]
        class Path(str):
            def rfind(self, *args):
                for a in arrays:
                    a.resize(1_000_000, refcheck=False)
                [bytes(1000) for _ in range(1000)]
                return str.rfind(self, *args)
        module.BytesIO = Buffer
        target = os.path.join(tempfile.mkdtemp(), "sheet.nvx")
        module.WsFile.save_ws_file(Path(target), '{"a": 1}')
        print(shown(lambda: module.WsFile.read_ws_file(target).ws_data_dict))
    """,
        "= {'a': 1}",
    ),
}


def run(run_python, script):
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(script)
    result = run_python(code, timeout=120)
    assert result.returncode >= 0, f"killed by {signal.Signals(-result.returncode).name}\n{result.stderr[-3000:]}"
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("script, expected", LENGTHS.values(), ids=LENGTHS)
def test_lengths_of_one_container_are_not_trusted_for_another(run_python, script, expected):
    assert run(run_python, script) == expected


@pytest.mark.parametrize("script, expected", RESULT_TYPES.values(), ids=RESULT_TYPES)
def test_what_python_code_returns_is_read_as_what_it_is(run_python, script, expected):
    assert run(run_python, script) == expected


@pytest.mark.parametrize("script, expected", C_TEXTS.values(), ids=C_TEXTS)
def test_texts_without_a_c_form_stay_python_texts(run_python, script, expected):
    assert run(run_python, script) == expected


@pytest.mark.parametrize("script, expected", BUFFERS.values(), ids=BUFFERS)
def test_slots_read_across_python_calls_stay_in_place(run_python, script, expected):
    assert run(run_python, script) == expected


@pytest.mark.parametrize("script, expected", REFERENCES.values(), ids=REFERENCES)
def test_references_are_held_across_code_that_may_drop_them(run_python, script, expected):
    assert run(run_python, script) == expected
