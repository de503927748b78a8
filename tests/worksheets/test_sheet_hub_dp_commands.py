import pytest

from norvanecore.sheet_hub import WorksheetManager
from norvanecore.steps import Step, StepParam as P, StepType as T

process = WorksheetManager.process_dp_commands


def steps_of(content):
    steps, messages = process(content)
    return [(s.step_type, s.step_params) for s in steps], messages


@pytest.mark.parametrize(
    "content, steps, messages",
    [
        ("", [], ""),
        ("\n\n# a comment\nInput_Columns(col[A], col[B])\n", [], ""),
        (
            "Rename_Column(col[Price], col[Cost])",
            [(T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "Price", P.TO_COLUMN_NAME: "Cost"})],
            "",
        ),
        (
            "Rename_Column(col[ a b ], col[c])",  # names are not stripped
            [(T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: " a b ", P.TO_COLUMN_NAME: "c"})],
            "",
        ),
        (
            "col[Total] =  col[A] + col[B]",
            [(T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "Total", P.FORMULA_EXPRESSION: "col[A] + col[B]"})],
            "",
        ),
        ("col[x] = a == b", [(T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "x", P.FORMULA_EXPRESSION: "a == b"})], ""),
        ("Filter(col[A] > 1)", [(T.RUN_FILTER, {P.FILTER_EXPRESSION: "col[A] > 1"})], ""),
        (
            "Filter(col[A] > 1 and\n    col[B] < 2)",
            [(T.RUN_FILTER, {P.FILTER_EXPRESSION: "col[A] > 1 andcol[B] < 2"})],
            "",
        ),
        (
            'Update(col[City] "New York" to "Boston")',
            [(T.UPDATE_VALUES, {P.COLUMN_NAME: "City", P.OLD_VALUE: "New York", P.NEW_VALUE: "Boston"})],
            "",
        ),
        (
            'Update(col[City] "a to b" to "c")',
            [(T.UPDATE_VALUES, {P.COLUMN_NAME: "City", P.OLD_VALUE: "a to b", P.NEW_VALUE: "c"})],
            "",
        ),
        ("Update(col[N] 1 to 2)", [(T.UPDATE_VALUES, {P.COLUMN_NAME: "N", P.OLD_VALUE: "1", P.NEW_VALUE: "2"})], ""),
        # One double quote: the keyword is searched from the end of the column
        # reference, as without quotes (a search from -1 would find nothing).
        ('Update(col[N] 5" to 6)', [(T.UPDATE_VALUES, {P.COLUMN_NAME: "N", P.OLD_VALUE: "5", P.NEW_VALUE: "6"})], ""),
        ('Update(col[N] 1 to "x)', [(T.UPDATE_VALUES, {P.COLUMN_NAME: "N", P.OLD_VALUE: "1", P.NEW_VALUE: "x"})], ""),
        (
            'Update(col[N] "a to b" to c")',  # three: from the second
            [(T.UPDATE_VALUES, {P.COLUMN_NAME: "N", P.OLD_VALUE: "a to b", P.NEW_VALUE: "c"})],
            "",
        ),
        (
            '# first\nUpdate(col[N] "a" to "b" or "c")',
            [],
            'Could not process no 2: Update(col[N] "a" to "b" or "c")\n  Too many " characters. Max 4 is supported\n',
        ),
        (
            "Reorder_Columns(col[B], col[A])",
            [],
            "Reordering of columns as the below will be ignored:\ncol[B], col[A]\n",
        ),
        ("Drop_Column(col[A])", [(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["A"]})], ""),
        (
            "Hide_Column(col[A])",
            [(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["A"]})],
            "Deleting hidden column 'A'. Remove this step if column is needed.\n",
        ),
        (
            "Hide_Column(col[b\udcff])",
            [(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["b\udcff"]})],  # names stay Python texts
            "Deleting hidden column 'b\udcff'. Remove this step if column is needed.\n",
        ),
        ("Drop_Column(col[A]) Drop_Column(col[B])", [(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["A B"]})], ""),
        (
            "Sort(col[A])\n\n# c\nfilter(col[A] > 1)",
            [],
            "Could not process line 1: Sort(col[A])\nCould not process line 4: filter(col[A] > 1)\n",
        ),
    ],
)
def test_command_lines(content, steps, messages):
    assert steps_of(content) == (steps, messages)


@pytest.mark.parametrize(
    "content, steps",
    [
        # A missing marker gives -1 and the cuts go on with it.
        (
            "Rename_Column(Price, Cost)",
            [
                (
                    T.RENAME_COLUMN,
                    {P.FROM_COLUMN_NAME: "ame_Column(Price, Cost", P.TO_COLUMN_NAME: "ame_Column(Price, Cost"},
                )
            ],
        ),
        ("col[x]", [(T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "x", P.FORMULA_EXPRESSION: "col[x]"})]),
        ("col[abc", [(T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "ab", P.FORMULA_EXPRESSION: "col[abc"})]),
        (
            "Update(col[N] 1 2)",
            [(T.UPDATE_VALUES, {P.COLUMN_NAME: "N", P.OLD_VALUE: "1 2", P.NEW_VALUE: "ate(col[N] 1 2"})],
        ),
        ("Filter", [(T.RUN_FILTER, {P.FILTER_EXPRESSION: "Filte"})]),
    ],
)
def test_malformed_operands_cut_as_the_rules_say(content, steps):
    assert steps_of(content) == (steps, "")


@pytest.mark.parametrize(
    "content, expected",
    [
        ("x\r\ny\rz\x0bw\x0cv\x1ct\x1du\x1es\x85r\u2028q\u2029p\n", list(range(1, 12))),
        ("x\n\ny\n", [1, 3]),
        ("  x\ny", [1, 2]),  # a first line that begins with a blank stays line 1
        ("x\n \t \ny", [1, 2]),  # a blank continuation disappears
        ("x\n\n  y\nz", [1, 2, 3]),  # joined to the empty line before it
    ],
)
def test_every_logical_line_is_counted(content, expected):
    _, messages = process(content)
    assert [int(m.split(":")[0].split()[-1]) for m in messages.splitlines()] == expected


def test_steps_are_real_steps_in_line_order():
    steps, _ = process("Drop_Column(col[A])\n\u00a0Filter(col[\u00e9] > 1)\u00a0\nRename_Column(col[B], col[C])")
    assert all(type(s) is Step and s.run_on_node is None for s in steps)
    assert [s.step_type for s in steps] == [T.DELETE_COLUMNS, T.RUN_FILTER, T.RENAME_COLUMN]
    assert steps[1].step_params == {P.FILTER_EXPRESSION: "col[\u00e9] > 1"}
    assert list(steps[2].step_params) == [P.FROM_COLUMN_NAME, P.TO_COLUMN_NAME]


def test_a_failed_import_none_fails_before_any_line():
    with pytest.raises(AttributeError):
        process(dp_content=None)


def test_a_long_run_of_continuation_lines_is_joined_into_one_command():
    # Its speed (linear in the run's length) is measured by bench/bench_dp_commands.py.
    content = "Filter(col[a] > 0\n" + "  or col[a] < 0\n" * 250_000 + "  )"
    steps, messages = process(content)
    assert messages == "" and steps[0].step_params[P.FILTER_EXPRESSION] == "col[a] > 0" + "or col[a] < 0" * 250_000


def python_logical_lines(content):
    # The joining of continuation lines, written out with Python's own str calls.
    joined = ""
    for physical in content.splitlines():
        if joined and physical[:1] in (" ", "\t"):
            joined = joined[:-1]
        joined += physical.strip() + "\n"
    return [line.strip() for line in joined.splitlines()]


class Text(str):
    pass


@pytest.mark.parametrize(
    "content",
    [
        "a\r\n b\rc\r\n\r\n  d\r",  # CR LF is one boundary, a lone CR another
        "\u00e9x\x85 y\x0c\tz \x1c\x1d\x1e w\u00a0\n\u00a0v",  # one byte a character; NEL, no-break space
        "\u3000\u0100a\u2028 b\u3000\u2029\u2003c\n \u2009",  # two: U+2028/2029 part lines, U+3000 is stripped
        "\U0001f600 x\n\t\U0001f600y\u2028\u00e9\n  z\n",  # four; the lines narrow to what they hold
        "  first\n\n\n\t\n  \nlast \n",
        Text("x\n  y\nz"),  # a str subclass
    ],
)
def test_continuations_join_as_pythons_own_str_calls(content):
    expected = "".join(
        f"Could not process line {number}: {line}\n"
        for number, line in enumerate(python_logical_lines(content), 1)
        if line
    )
    assert process(content) == ([], expected)


@pytest.mark.parametrize("content", [None, 12, b"Filter(x)\n  y)"])
def test_content_that_is_no_text_fails_as_its_own_splitlines_calls(content):
    with pytest.raises((AttributeError, TypeError)):
        process(content)
