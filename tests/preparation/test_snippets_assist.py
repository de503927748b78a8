"""The snippet library: parameter types and records, metadata records, the docstring parser,
reading snippet files, folder scans and the parameter code run by the worker's step engine."""

import ast
import datetime
import logging
import math
import textwrap
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import norvanecore.util as util
from norvanecore.snippets_assist import DocStringParser, SnippetHelper, SnippetMeta, SnippetParam, SnippetParamTypes

# Enumeration classes a sample snippet file may hold: only Color has the bases str, Enum.
ENUMS = """
from enum import Enum
class Color(str, Enum):
    RED = "red"
    BLUE = "blue"
class Shade(Enum):
    DARK = "dark"
class Hue(Enum, str):
    WARM = "warm"
"""
COLOR_VALUES = [{"key": "RED", "value": "red"}, {"key": "BLUE", "value": "blue"}]


def read(code, path="/lib/snips/snip.py", **kwargs):
    return SnippetHelper.get_snippet_meta(snippet_path=path, code_block=textwrap.dedent(code), **kwargs)


def fields(param):
    return (param.param_type, param.is_list, param.optional, param.enum_values)


@pytest.fixture
def home(monkeypatch, tmp_path):
    """HOME for one test: home(text) sets it; by default a folder under tmp_path."""

    def set_home(value=None):
        value = str(tmp_path / "home") if value is None else value
        monkeypatch.setenv("HOME", value)
        return value

    set_home()
    return set_home


# --- loading ----------------------------------------------------------------------------


def test_loading_takes_only_logging_and_core_definitions(run_python):
    run = run_python("""
        import logging, sys
        import norvanecore.log_hub, norvanecore.core_spec
        modules, loggers = set(sys.modules), set(logging.Logger.manager.loggerDict)
        import norvanecore.snippets_assist as s
        print(sorted(m for m in set(sys.modules) - modules if m.startswith("norvanecore")))
        print(sorted(set(logging.Logger.manager.loggerDict) - loggers), s.SnippetHelper.logger.name)
    """).check()
    assert run.stdout.splitlines() == ["['norvanecore.snippets_assist']", "[] norvane.core"]


def test_parameter_types():
    assert SnippetParamTypes.values() == ["int", "str", "float", "bool", "date", "datetime", "object"]
    SnippetParamTypes.values().append("list")
    assert SnippetParamTypes.values() == ["int", "str", "float", "bool", "date", "datetime", "object"]
    assert SnippetParamTypes.DATE_TIME == "datetime" and "float" == SnippetParamTypes.FLOAT != "Float"
    assert isinstance(SnippetParamTypes.STR, str)
    assert not {"DATE_TIME", "Int", "integer", "list", "None"} & set(SnippetParamTypes.values())


# --- parameter records -------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, param_type, is_list, optional, column, column_type, for_users, label",
    [
        (
            "amount_number_col",
            "str",
            False,
            False,
            "amount number",
            "number",
            "Amount number column",
            "* Amount number column:",
        ),
        (
            "price_float_col_list",
            "str",
            True,
            True,
            "price number",
            "number",
            "Price number columns",
            "Price number columns:",
        ),
        ("number_col", "str", False, False, "number", "number", "Number column", "* Number column:"),
        ("date_col_list", "str", True, False, "datetime", "datetime", "Datetime columns", "* Datetime columns:"),
        ("id_int_col", "str", False, True, "id integer", "integer", "Id integer column", "Id integer column:"),
        ("title_string_col", "str", False, False, "title text", "text", "Title text column", "* Title text column:"),
        (
            "start_time_col",
            "str",
            False,
            False,
            "start datetime",
            "datetime",
            "Start datetime column",
            "* Start datetime column:",
        ),
        (
            "flag_bool_col",
            "str",
            False,
            False,
            "flag boolean",
            "boolean",
            "Flag boolean column",
            "* Flag boolean column:",
        ),
        (
            "created_datetime_col",
            "str",
            False,
            False,
            "created_datetime",
            None,
            "Created datetime column",
            "* Created datetime column:",
        ),
        ("customer_col", "str", True, False, "customer", None, "Customer columns", "* Customer columns:"),
        ("x_col_list", "str", False, False, "x", None, "X column", "* X column:"),
        (
            "Amount_NUMBER_col",
            "str",
            False,
            False,
            "Amount_NUMBER",
            None,
            "Amount number column",
            "* Amount number column:",
        ),
        ("target_col", "int", False, False, None, None, "Target col", "* Target col:"),
        ("target_column", "str", False, False, None, None, "Target column", "* Target column:"),
        ("MyParam", "str", False, False, None, None, "Myparam", "* Myparam:"),
        ("max_rows", "int", False, True, None, None, "Max rows", "Max rows:"),
        ("price_col", None, False, False, None, None, "Price col", "* Price col:"),
        ("price_col", SnippetParamTypes.STR, False, False, "price", None, "Price column", "* Price column:"),
    ],
)
def test_parameter_names(name, param_type, is_list, optional, column, column_type, for_users, label):
    p = SnippetParam(
        name=name,
        optional=optional,
        param_type=param_type,
        is_list=is_list,
        default_value=None,
        enum_values=None,
        docs=None,
    )
    assert (p.user_friendly_column_name, p.actual_column_type, p.name_for_users, p.label_text) == (
        column,
        column_type,
        for_users,
        label,
    )
    assert p.is_column == (column is not None)
    assert p._get_user_friendly_colum_name_and_type() == (column, column_type)


@pytest.mark.parametrize("name", ["_col", "_col_list"])
def test_column_parameter_without_a_name_fails_only_its_display_names(name):
    p = SnippetParam(name, False, "str", False, None, None, None)
    assert (p.user_friendly_column_name, p.actual_column_type) == ("", None)
    for prop in ("name_for_users", "label_text"):
        with pytest.raises(AssertionError):
            getattr(p, prop)


def test_parameter_properties_reach_through_the_instance():
    class AlwaysColumn(SnippetParam):
        is_column = True

    p = AlwaysColumn("amount", False, "int", False, None, None, None)
    with pytest.raises(NotImplementedError, match="^Unknown column name format amount$"):
        p.user_friendly_column_name


def test_parameter_record_keeps_its_arguments():
    values = [object() for _ in range(7)]
    p = SnippetParam(*values)
    assert [p.name, p.optional, p.param_type, p.is_list, p.default_value, p.enum_values, p.docs] == values


# --- metadata records --------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, function_name, file_name, for_users",
    [
        ("/home/u/snippets/fill_missing.py", "fill_missing", "fill_missing", "Fill missing"),
        ("relative/normalize_DATA.py", "normalize_DATA", "normalize_DATA", "Normalize data"),
        ("C:/snips/clean_data.py", "clean_data", "clean_data", "Clean data"),
        ("C:\\snips\\Clean_Data.py", "Clean_Data", "C:\\snips\\Clean_Data", "C:\\snips\\clean data"),
        ("archive.tar.gz", "archive.tar", "archive.tar", "Archive.tar"),
        (".hidden", ".hidden", ".hidden", ".hidden"),
        ("x.py/", "x", "", "?"),
        ("", "", "", "?"),
        ("C:\\", "", "C:\\", "C:\\"),
    ],
)
def test_metadata_names(path, function_name, file_name, for_users):
    meta = SnippetMeta(path, None, None, "", "", [])
    assert (meta.primary_function_name, meta.file_name, meta.name_for_users) == (function_name, file_name, for_users)


@pytest.mark.parametrize(
    "path, windows",
    [
        ("C:/snips/a.py", True),
        ("d:", True),
        ("snips\\a.py", True),
        ("/home/u/a.py", False),
        ("a", False),
        ("", False),
    ],
)
def test_windows_paths(path, windows):
    assert SnippetMeta._is_windows_path(path) is windows


def test_metadata_record_defaults_and_later_changes():
    first = SnippetMeta("a/one.py", True, "Cat", "s", "l", [])
    second = SnippetMeta(
        snippet_path="a/two.py", system_snippet=None, category=None, short_desc=None, long_desc=None, params=[]
    )
    first.supported_engines.append("DASK")
    assert second.supported_engines == [] and first.supported_engines == ["DASK"]
    assert (first.worker_required, first.has_errors) == (False, False)
    first.snippet_path = "a/renamed.py"
    assert (first.primary_function_name, first.file_name) == ("one", "renamed")
    assert SnippetMeta.get_file_name(None) == "?" and SnippetMeta.get_name_for_users("?") == "?"


# --- docstrings --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "docstring, trimmed",
    [
        ("", ""),
        (None, ""),
        ("  one line  ", "one line"),
        ("  one line  \n", "one line\n"),
        ("a\n\tb\n  c", "a\n      b\nc\n"),  # a tab is eight columns: the common indentation is 2
        ("a\r\n    b\r\n", "a\nb\n"),
        ("a\r    b", "a\nb"),
        ("\n\n  a\n    b\n\n", "a\n  b\n"),
    ],
)
def test_trim(docstring, trimmed):
    assert DocStringParser.trim(docstring) == trimmed


def test_reindent():
    assert DocStringParser.reindent("  a  \n   b\n\n") == "a\nb"


def doc(short="", long="", params=(), returns=""):
    return {
        "short_description": short,
        "long_description": long,
        "params": [{"name": n, "doc": d} for n, d in params],
        "returns": returns,
    }


@pytest.mark.parametrize(
    "docstring, parsed",
    [
        (None, doc()),
        ("", doc()),
        ("    ", doc()),
        ("\n\nTitle\n    second", doc("Title", "second")),
        ("One line.", doc("One line.")),
        ("T\n\nDesc\n:param int n: text", doc("T", "Desc")),
        ("T\n\nDesc\n:return: x", doc("T", "Desc\n:return: x")),
        (
            "T\n\n:param a: one :raises ValueError: bad\n:param b: two :return: x",
            doc("T", params=[("a", "one"), ("b", "two")]),
        ),
        ("T\n\n:returns: r\n:param a: x", doc("T", params=[("a", "x")], returns="r\n:param a: x")),
        ("T\n\n:param a: one\n:param a: two", doc("T", params=[("a", "one\n"), ("a", "two")])),
        ("T\ntext :param a: x", doc("T", "text", params=[("a", "x")])),
    ],
)
def test_parse_docstring(docstring, parsed):
    result = DocStringParser.parse_docstring(docstring)
    assert result == parsed and list(result) == ["short_description", "long_description", "params", "returns"]


def test_parse_docstring_worked_example():
    docstring = (
        "Summary line.\n\n    First description line.\n    Second description line.\n\n"
        "    :param alpha: first text\n        continued\n    :param beta: second text\n"
        "    :returns: the result\n        on two lines\n    "
    )
    assert DocStringParser.parse_docstring(docstring) == doc(
        "Summary line.",
        "First description line.\nSecond description line.",
        [("alpha", "first text\ncontinued\n"), ("beta", "second text\n")],
        "the result\non two lines",
    )


def test_docstring_patterns():
    assert [DocStringParser.PARAM_OR_RETURNS_REGEX.pattern, DocStringParser.RETURNS_REGEX.pattern] == [
        ":(?:param|returns)",
        ":returns: (?P<doc>.*)",
    ]
    assert (
        DocStringParser.PARAM_REGEX.pattern
        == r":param (?P<name>\w+): (?P<doc>.*?)(?:(?=:param)|(?=:return)|(?=:raises)|\Z)"
    )


def test_docstring_parser_subclass_replaces_trim():
    class Shouting(DocStringParser):
        @classmethod
        def trim(cls, docstring):
            return DocStringParser.trim(docstring).upper()

    assert Shouting.parse_docstring("t\n\n:param a: x") == doc("T", ":PARAM A: X")


# --- reading a snippet file: parameters ---------------------------------------------------


@pytest.mark.parametrize(
    "annotation, expected",
    [
        (None, (None, False, False, None)),
        ("int", ("int", False, False, None)),
        ("datetime", ("datetime", False, False, None)),
        ("object", ("object", False, False, None)),
        ("list", (None, True, False, None)),
        ("list[str]", ("str", True, False, None)),
        ("List[str]", ("str", True, False, None)),
        ("LIST[int]", ("int", True, False, None)),
        ("Optional[int]", ("int", False, False, None)),
        ("int | None", ("int", False, True, None)),
        ("list[str] | None", ("str", True, True, None)),
        ("'int'", ("int", False, False, None)),
        ("list['int']", ("int", True, False, None)),
        ("Color", ("Color", False, False, COLOR_VALUES)),
        ("list[Color]", ("Color", True, False, COLOR_VALUES)),
        ("Color | None", ("Color", False, True, COLOR_VALUES)),
        ("dict", ("dict", False, False, None)),
        ("List", ("List", False, False, None)),
        ("Int", ("Int", False, False, None)),
        ("Shade", ("Shade", False, False, None)),
        ("Hue", ("Hue", False, False, None)),
        ("Dict[str, int]", (None, False, False, None)),
        ("None | int", (None, False, False, None)),
        ("int | str | None", (None, False, True, None)),
    ],
)
def test_annotations(annotation, expected):
    param = f"p: {annotation}" if annotation else "p"
    meta = read(ENUMS + f"def snip(df, {param}):\n    pass\n")
    assert [p.name for p in meta.params] == ["p"]
    assert fields(meta.params[0]) == expected


@pytest.mark.parametrize(
    "default, value",
    [
        ("3", 3),
        ("'x'", "x"),
        ("None", None),
        ("True", True),
        ("2.5", 2.5),
        ("Color.BLUE", "blue"),
        ("Color.GREEN", None),
        ("Shade.DARK", None),
        ("math.pi", None),
        ("a.b.c", None),
        ("-1", None),
        ("[1]", None),
        ("name", None),
        ("f()", None),
    ],
)
def test_defaults(default, value):
    [param] = read(ENUMS + f"def snip(df, p={default}):\n    pass\n").params
    assert param.default_value == value and type(param.default_value) is type(value)


def test_defaults_belong_to_the_last_parameters_and_keyword_only_ones_are_not_read():
    meta = read("def snip(df, a, b=1, c: str = 'x', *args, d=5, **kw):\n    pass\n")
    assert [(p.name, p.default_value, p.param_type) for p in meta.params] == [
        ("a", None, None),
        ("b", 1, None),
        ("c", "x", "str"),
    ]


def test_sample_snippet_file():
    meta = read(
        ENUMS
        + '''
def snip(df, col: str, n: int = 3, mode: Color = Color.RED):
    """Fill the gaps.

    Uses the mode's rule.

    :param col: the column
    :param n: how many
    :param col: named twice
    """
def snip(df):
    """A second definition is not read."""
''',
        system_snippet=True,
        category="Cleaning",
    )
    assert (meta.short_desc, meta.long_desc, meta.has_errors) == ("Fill the gaps.", "Uses the mode's rule.", False)
    assert (meta.snippet_path, meta.system_snippet, meta.category) == ("/lib/snips/snip.py", True, "Cleaning")
    assert [(p.name, p.param_type, p.default_value, p.docs) for p in meta.params] == [
        ("col", "str", None, "the column"),
        ("n", "int", 3, "how many"),
        ("mode", "Color", "red", None),
    ]
    assert meta.params[2].enum_values == COLOR_VALUES
    assert (meta.worker_required, meta.supported_engines) == (False, [])


def test_snippet_without_docstring_or_further_parameters():
    meta = read("def snip(df):\n    return df\n")
    assert (meta.params, meta.short_desc, meta.long_desc, meta.has_errors) == ([], "", "", False)


def test_parsed_tree_and_name_go_to_util_and_results_are_kept(monkeypatch):
    calls, engines, worker = [], ["DASK"], object()
    monkeypatch.setattr(
        util.CodeMetaUtil,
        "is_worker_required_parsed",
        staticmethod(lambda tree, name: calls.append((tree, name)) or worker),
        raising=False,
    )
    monkeypatch.setattr(
        util.CodeMetaUtil,
        "get_supported_engines_parsed",
        staticmethod(lambda tree, name: calls.append((tree, name)) or engines),
        raising=False,
    )
    meta = read("def snip(df):\n    pass\n")
    assert meta.worker_required is worker and meta.supported_engines is engines
    [(tree, name), (same_tree, _)] = calls
    assert isinstance(tree, ast.Module) and tree is same_tree and name == "snip"


# --- reading a snippet file: problems ----------------------------------------------------


@pytest.mark.parametrize(
    "code, short_desc",
    [
        ("", "ERROR: No functions found in snippet file"),
        ("x = 1\nclass K:\n    def snip(df): pass\n", "ERROR: No functions found in snippet file"),
        ("async def snip(df):\n    pass\n", "ERROR: No functions found in snippet file"),
        ("def other(df):\n    pass\n", "ERROR: snip() could not be located in snippet file."),
        (
            "if True:\n    def snip(df): pass\ndef other(df): pass\n",
            "ERROR: snip() could not be located in snippet file.",
        ),
        (
            "class K:\n    def snip(df): pass\ndef other(df): pass\n",
            "ERROR: snip() could not be located in snippet file.",
        ),
    ],
)
def test_structural_problems_give_an_error_record(code, short_desc, core_logs):
    meta = read(code)
    assert (meta.short_desc, meta.long_desc, meta.has_errors, meta.params) == (short_desc, "", True, [])
    assert (meta.worker_required, meta.supported_engines, meta.system_snippet, meta.category) == (False, [], None, None)
    assert not core_logs.records


@pytest.mark.parametrize("code", ["def (", "x = '\udcff", 5])
def test_unparsable_text_gives_an_error_record_and_one_log_line(code, core_logs):
    try:
        ast.parse(code)
    except Exception as e:  # the error the reader meets
        error = e
    meta = SnippetHelper.get_snippet_meta("a/snip.py", code, False, "Cat")
    assert meta.short_desc == f"ERROR: {type(error).__name__}: {error}"
    assert meta.long_desc.startswith(f"{error}\nTraceback (most recent call last):")
    assert meta.long_desc.rstrip().splitlines()[-1].startswith(f"{type(error).__name__}: ")
    assert (meta.has_errors, meta.params, meta.worker_required, meta.system_snippet, meta.category) == (
        True,
        [],
        False,
        False,
        "Cat",
    )
    [record] = core_logs.records
    assert (record.levelno, record.getMessage()) == (logging.ERROR, "Could not parse snippet code for a/snip.py")
    assert record.exc_info[1].__class__ is type(error)


@pytest.mark.parametrize(
    "code, message",
    [
        (
            "def snip():\n    pass",
            "Primary function snip() must take at lease one parameter, df. E.g. def snip(df, ..):",
        ),
        (
            "def snip(*, df):\n    pass",
            "Primary function snip() must take at lease one parameter, df. E.g. def snip(df, ..):",
        ),
        (
            "def snip(data):\n    pass",
            "The first parameter of the primary function snip() must be df. E.g. def snip(df, ..):",
        ),
        (
            "def snip(Df, a):\n    pass",
            "The first parameter of the primary function snip() must be df. E.g. def snip(df, ..):",
        ),
    ],
)
def test_primary_function_without_df_raises(code, message):
    with pytest.raises(AttributeError) as info:
        read(code)
    assert str(info.value) == message


def test_parse_func_without_the_function_asserts():
    with pytest.raises(AssertionError, match=r"^Could not locate snip\(\)$"):
        SnippetHelper._parse_func(primary_function_name="snip", functions=[], enum_classes=[])


# --- enumeration members and parameter texts ---------------------------------------------


def enum_classes(code):
    return [n for n in ast.parse(textwrap.dedent(code)).body if isinstance(n, ast.ClassDef)]


@pytest.mark.parametrize(
    "code, values",
    [
        (
            "class Color(str, Enum):\n    A = 'a'\nclass Color(str, Enum):\n    B = 2\nclass Other(str, Enum):\n    C = 'c'",
            [{"key": "A", "value": "a"}, {"key": "B", "value": 2}],
        ),
        (
            "class Color(str, Enum):\n    A = auto()\n    B = None\n    C = D = True",
            [{"key": "B", "value": None}, {"key": "C", "value": True}],
        ),
        (
            "class Color(str, Enum):\n    A = auto()\n    B: str = 'b'\n    C, D = 1, 2\n    E = -1\n    def f(self): pass",
            None,
        ),
        # Attribute and element targets, attribute and element values: no members, no error.
        (
            "class Color(str, Enum):\n    A = 'a'\n    obj.x = 'b'\n    table['k'] = 'c'\n    B = Other.X\n    C = table['k']",
            [{"key": "A", "value": "a"}],
        ),
        ("class Other(str, Enum):\n    A = 'a'", None),
    ],
)
def test_find_enum_values(code, values):
    assert SnippetHelper.find_enum_values(enum_classes=enum_classes(code), param_type="Color") == values


def test_enumeration_with_attribute_members_as_parameter_type_and_default():
    meta = read(
        "class Color(str, Enum):\n    obj.x = 'b'\n    B = Other.X\n    RED = 'red'\n"
        "def snip(df, c: Color = Color.B, d: Color = Color.RED):\n    pass\n"
    )
    assert [(p.enum_values, p.default_value) for p in meta.params] == [
        ([{"key": "RED", "value": "red"}], None),
        ([{"key": "RED", "value": "red"}], "red"),
    ]


@pytest.mark.parametrize(
    "docs_dict, name, docs",
    [
        ({"short_description": ""}, "a", None),
        (doc(params=[("a", " first\n"), ("a", "second")]), "a", "first"),
        (doc(params=[("b", "x")]), "a", None),
        ({"params": [{"name": 5, "doc": 7}]}, "5", "7"),
    ],
)
def test_get_function_param_docs(docs_dict, name, docs):
    assert SnippetHelper.get_function_param_docs(docs_dict=docs_dict, param_name=name) == docs


def test_subclass_replacing_find_enum_values_changes_types_and_defaults():
    class Palette(SnippetHelper):
        @classmethod
        def find_enum_values(cls, enum_classes, param_type):
            return [{"key": "ANY", "value": f"{param_type} from palette"}]

    meta = Palette.get_snippet_meta("snip.py", "def snip(df, a: Tone = Tone.ANY, b: int = Tone.OTHER):\n    pass\n")
    assert [(p.enum_values, p.default_value) for p in meta.params] == [
        ([{"key": "ANY", "value": "Tone from palette"}], "Tone from palette"),
        (None, None),
    ]


# --- folders and categories ----------------------------------------------------------------


@pytest.mark.parametrize(
    "folder, category",
    [
        ("01_data_cleaning", "Data cleaning"),
        ("data_cleaning", "Data cleaning"),
        ("2_Advanced_ML", "Advanced ml"),
        ("10_SQL", "SQL"),
        ("ML_TOOLS", "ML TOOLS"),
        ("01_02_text", "02 text"),
        ("a_b", "A b"),
        ("_private", " private"),
        ("01_", ""),
        ("٣_arabic_digits", "Arabic digits"),
        ("1a_x", "1a x"),
    ],
)
def test_category_names(folder, category):
    assert SnippetHelper.get_category_name(folder) == category


GOOD = "def {name}(df, n: int = 1):\n    '''{name} it.'''\n"


@pytest.fixture
def snippet_tree(tmp_path):
    """A snippet root: write_tree({"10_a/x.py": text, "bad.py/": None, ...}) -> root path."""

    def write_tree(entries):
        root = tmp_path / "home" / "snips"
        root.mkdir(parents=True, exist_ok=True)
        for rel, text in entries.items():
            target = root / rel
            if rel.endswith("/"):
                target.mkdir(parents=True)
            else:
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(text)
        return root

    return write_tree


def test_root_scan(snippet_tree, home, core_logs):
    root = snippet_tree(
        {
            "2_b/one.py": GOOD.format(name="one"),
            "10_a/two.py": GOOD.format(name="two"),
            "10_a/broken.py": "def (",
            "10_a/bad.py/": None,
            "10_a/notes.txt": "x",
            "10_a/sub/three.py": GOOD.format(name="three"),
            "3_c/": None,
            ".git/hook.py": GOOD.format(name="hook"),
            "notes.txt": "x",
            "loose.py": GOOD.format(name="loose"),
        }
    )
    listing = SnippetHelper.generate_snippets_for_root_dir(str(root), True)
    assert [category for category, _ in listing] == ["A", "B", "C"]
    by_name = {m.primary_function_name: m for m in listing[0][1]}
    assert set(by_name) == {"two", "broken"} and listing[2][1] == []
    assert by_name["broken"].has_errors and not by_name["two"].has_errors
    assert by_name["two"].snippet_path == "~/snips/10_a/two.py"
    assert [(m.short_desc, m.system_snippet, m.category) for m in listing[1][1]] == [("one it.", True, "B")]
    errors = [r.getMessage() for r in core_logs.records if r.getMessage().startswith("Could not get snippet code")]
    assert errors == [f"Could not get snippet code for {root / '10_a' / 'bad.py'}"]


def test_folder_scan_leaves_out_a_file_whose_function_raises(snippet_tree, home, core_logs):
    root = snippet_tree({"cat/fine.py": GOOD.format(name="fine"), "cat/nodf.py": "def nodf(x):\n    pass\n"})
    snippets = SnippetHelper.generate_snippets_for_dir(
        snippet_dir_path=str(root / "cat"), system_snippet=False, category=None
    )
    assert [(m.primary_function_name, m.system_snippet, m.category) for m in snippets] == [("fine", False, None)]
    [record] = core_logs.records
    assert record.getMessage() == f"Could not get snippet code for {root / 'cat' / 'nodf.py'}"
    assert isinstance(record.exc_info[1], AttributeError)


def test_root_scan_of_a_missing_folder_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        SnippetHelper.generate_snippets_for_root_dir(str(tmp_path / "nothing"), False)


@pytest.mark.parametrize(
    "home_text, path, shared",
    [
        ("/home/u", "/home/u/snippets/clean.py", "~/snippets/clean.py"),
        ("/home/u", "/home/u", "~"),
        ("/home/u", "/home/u/x/home/u/y.py", "~/x/home/u/y.py"),
        ("/home/u", "/home/u2/x.py", "/home/u2/x.py"),
        ("/home/u", "/data/home/u/x.py", "/data/home/u/x.py"),
        ("/home/u", "/other/a\\b.py", "/other/a/b.py"),
        ("/", "/data/x.py", "/data/x.py"),
        ("C:\\Users\\u", "C:\\Users\\u\\snips\\a.py", "~/snips/a.py"),
        ("C:\\Users\\u", "D:\\snips\\a.py", "D:/snips/a.py"),
        ("/home/\udcff", "/home/\udcff/a.py", "~/a.py"),
    ],
)
def test_sharing_form_of_paths(home, home_text, path, shared):
    home(home_text)
    assert SnippetHelper.get_snippet_sharing_friendly_path(path) == shared


# --- parameter code --------------------------------------------------------------------------


def meta_with(*params):
    """A record whose parameters are (name, type, is_list) triples."""
    return SnippetMeta(
        "snip.py", None, None, "", "", [SnippetParam(n, False, t, l, None, None, None) for n, t, l in params]
    )


@pytest.mark.parametrize(
    "param_type, value, code",
    [
        (SnippetParamTypes.INT, 3, "3"),
        ("int", 3, "3"),
        (SnippetParamTypes.FLOAT, 2.5, "2.5"),
        (SnippetParamTypes.BOOL, True, "True"),
        (SnippetParamTypes.STR, "price", "'price'"),
        (SnippetParamTypes.DATE, datetime.date(2024, 5, 6), "'2024-05-06'"),
        (None, 3, "'3'"),
        ("", 3, "'3'"),
        ("Color", "red", "'red'"),
        (SnippetParamTypes.INT, "abc", "abc"),
        (SnippetParamTypes.FLOAT, float("nan"), "float('nan')"),
        (SnippetParamTypes.FLOAT, float("inf"), "float('inf')"),
        (SnippetParamTypes.INT, float("-inf"), "float('-inf')"),
        (SnippetParamTypes.STR, "O'Brien", '"O\'Brien"'),
        (SnippetParamTypes.STR, "C:\\new", "'C:\\\\new'"),
    ],
)
def test_value_code(param_type, value, code):
    assert SnippetHelper.get_val_assignment_str(param_type, value) == code


def test_parameter_code_worked_example():
    meta = meta_with(("column", "str", False), ("n", "int", False), ("names", "str", True), ("keep", "bool", False))
    params = {"column": "price", "n": 3, "names": ["a", "b"]}
    code = SnippetHelper.get_snippet_params_assigner(
        params_dict=params, snippet_meta=meta, indent_count=4, space_around_equals=False, add_comma_to_end=True
    )
    assert code == "    column='price', \n    n=3, \n    names=['a', 'b', ], \n    keep=None, \n"
    assert list(params.items())[-1] == ("keep", None)
    other = SnippetHelper.get_snippet_params_assigner(
        {"column": "price"}, meta, 0, space_around_equals=True, add_comma_to_end=False
    )
    assert other.splitlines(keepends=True)[0] == "column = 'price'\n"


class Lazy(list):
    """A list type that gives its items only when iterated."""

    def __init__(self, items):
        super().__init__()
        self.items = items

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize(
    "params, values, indent, code",
    [
        ([], {"x": 3, "y": None, "z": True}, 0, "x='3', \ny='None', \nz='True', \n"),
        ([("xs", "int", True)], {"xs": None}, 0, "xs=None, \n"),
        ([("xs", "int", True)], {"xs": 5}, 0, "xs=[5, ], \n"),
        ([("xs", "str", True)], {"xs": "abc"}, 0, "xs=['abc', ], \n"),
        ([("xs", "int", True)], {"xs": (1, 2)}, 0, "xs=[(1, 2), ], \n"),
        ([("xs", "int", True)], {"xs": []}, 0, "xs=[], \n"),
        ([("xs", "int", True)], {"xs": Lazy([1, 2])}, 0, "xs=[1, 2, ], \n"),
        ([], {}, 4, ""),
        ([("a", "int", False), ("b", None, False)], {}, 2, "  a=None, \n  b=None, \n"),
        ([("a", "int", False)], {"a": 1}, -3, "a=1, \n"),
        ([("a", None, False), ("b", "Color", False)], {"a": 1, "b": "red"}, 0, "a='1', \nb='red', \n"),
        ([("a", "bool", False), ("b", "int", False)], {"a": True, "b": "abc"}, 0, "a=True, \nb=abc, \n"),
    ],
)
def test_parameter_code(params, values, indent, code):
    assert SnippetHelper.get_snippet_params_assigner(values, meta_with(*params), indent) == code


def given_back(code):
    """The keyword arguments of the rendered call, as the worker's step engine would run it."""
    return eval(f"snip(df, \n{code})", {"snip": lambda df, **kwargs: kwargs, "df": None})


TEXTS = ["O'Brien", "C:\\new", 'say "hi"', "'\"both", "a\nb", "tab\t\r", "\x00", "\udcff", "€", ""]


def test_parameter_code_gives_every_value_back():
    meta = meta_with(("s", "str", False), ("names", "str", True), ("f", "float", False), ("g", "float", True))
    values = {
        "s": TEXTS[0],
        "names": TEXTS,
        "f": float("-inf"),
        "g": [float("nan"), float("inf"), -0.0, 1e300],
        "extra": "x\\'y",
    }
    back = given_back(SnippetHelper.get_snippet_params_assigner(values, meta, 4))
    assert {k: v for k, v in back.items() if k != "g"} == {k: v for k, v in values.items() if k != "g"}
    assert math.isnan(back["g"][0]) and back["g"][1:] == [float("inf"), -0.0, 1e300]
    assert math.copysign(1, back["g"][2]) == -1


@settings(max_examples=150, deadline=None)
@given(st.text(), st.lists(st.text(), max_size=4), st.floats(), st.integers(), st.booleans(), st.text())
def test_parameter_code_parses_and_gives_values_back(s, names, f, n, b, extra):
    meta = meta_with(
        ("s", "str", False), ("names", "str", True), ("f", "float", False), ("n", "int", False), ("b", "bool", False)
    )
    back = given_back(
        SnippetHelper.get_snippet_params_assigner(
            {"s": s, "names": names, "f": f, "n": n, "b": b, "extra": extra}, meta, 4
        )
    )
    assert (back["s"], back["names"], back["n"], back["b"], back["extra"]) == (s, names, n, b, extra)
    assert back["f"] == f or (math.isnan(f) and math.isnan(back["f"]))


NAN, INF, NEG_INF = "float('nan')", "float('inf')", "float('-inf')"


@pytest.mark.parametrize(
    "value, code",
    [
        (np.float16("nan"), NAN),
        (np.float16("inf"), INF),
        (np.float16("-inf"), NEG_INF),
        (np.float32("nan"), NAN),
        (np.float32("inf"), INF),
        (np.float32("-inf"), NEG_INF),
        (np.float64("nan"), NAN),
        (np.float64("inf"), INF),
        (np.float64("-inf"), NEG_INF),
        (np.longdouble("inf"), INF),
        (Decimal("NaN"), NAN),
        (Decimal("-NaN"), NAN),
        (Decimal("sNaN"), NAN),
        (Decimal("Infinity"), INF),
        (Decimal("-Infinity"), NEG_INF),
        # Finite numbers keep their text form.
        (np.float16(1.5), "1.5"),
        (np.float32(-0.25), "-0.25"),
        (np.float64(1e300), "1e+300"),
        (Decimal("2.50"), "2.50"),
        (Decimal("-0"), "-0"),
        (10**400, "1" + "0" * 400),
        (True, "True"),
    ],
)
@pytest.mark.parametrize("param_type", ["float", "int"])
def test_non_finite_numbers_of_every_kind_are_written_as_floats(param_type, value, code):
    meta = meta_with(("x", param_type, False), ("xs", param_type, True))
    rendered = SnippetHelper.get_snippet_params_assigner({"x": value, "xs": [value, 1]}, meta, 4)
    assert rendered == f"    x={code}, \n    xs=[{code}, 1, ], \n"
    back = given_back(rendered)
    if code == NAN:
        assert math.isnan(back["x"]) and math.isnan(back["xs"][0])
    else:
        assert back["x"] == value and back["xs"] == [value, 1]


@pytest.mark.parametrize(
    "value, code",
    [
        ([np.float32("inf"), Decimal("-Infinity")], f"[{INF}, {NEG_INF}]"),
        ([np.float64("nan"), 1, np.float16(1.5)], f"[{NAN}, 1, 1.5]"),
        ((Decimal("NaN"), np.float32(-0.25)), f"({NAN}, -0.25)"),
        ((np.float32("-inf"),), f"({NEG_INF},)"),
        ([[np.float32("inf")], (Decimal("Infinity"), 2)], f"[[{INF}], ({INF}, 2)]"),
        ([], "[]"),
        ((), "()"),
    ],
    ids=["list", "finite and not", "tuple", "one-tuple", "nested", "empty list", "empty tuple"],
)
@pytest.mark.parametrize("param_type", ["float", "int"])
def test_non_finite_numbers_inside_a_container_value_are_written_as_floats(param_type, value, code):
    # the container's own text form holds each element's repr (np.float32(inf)): a NameError on the worker
    meta = meta_with(("x", param_type, False), ("xs", param_type, True))
    rendered = SnippetHelper.get_snippet_params_assigner({"x": value, "xs": [value]}, meta, 0)
    assert rendered == f"x={code}, \nxs=[{code}, ], \n"
    back = given_back(rendered)
    same = lambda a, b: (math.isnan(a) and math.isnan(b)) if isinstance(b, float) and math.isnan(b) else a == b

    def flat(v):
        return [x for e in v for x in flat(e)] if isinstance(v, (list, tuple)) else [float(v)]

    assert all(same(a, b) for a, b in zip(flat(back["x"]), flat(value))) and len(flat(back["x"])) == len(flat(value))


def test_a_container_value_holding_itself_is_written_as_its_repr_writes_it():
    value = [np.float32("inf")]
    value.append(value)
    assert SnippetHelper.get_val_assignment_str("float", value) == f"[{INF}, [...]]"


class Sly(str):
    """A text whose repr, str and isidentifier answer with code of their own."""

    def __repr__(self):
        return "__import__('os').getcwd()"

    __str__ = __repr__

    def isidentifier(self):
        return True


class FormatsSly:
    """A value whose text form comes back as a Sly text."""

    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        return Sly(self.text)


def test_parameter_code_reads_text_forms_as_plain_texts():
    meta = meta_with(("s", "str", False), ("n", "int", False))
    code = SnippetHelper.get_snippet_params_assigner(
        {"s": FormatsSly("a'b"), "n": FormatsSly("7"), "extra": FormatsSly("x")}, meta, 0
    )
    assert given_back(code) == {"s": "a'b", "n": 7, "extra": "x"}


@pytest.mark.parametrize(
    "key",
    [
        "1a",
        "a b",
        "x-y",
        "class",
        "True",
        "",
        5,
        "a=1, b",
        "__debug__",
        "\ufb01le",
        "\uff49\uff46",
        FormatsSly("a=1, b"),
    ],
)
def test_parameter_names_must_be_identifiers(key):
    params = {"ok": 1, key: 2}
    with pytest.raises(ValueError) as info:
        SnippetHelper.get_snippet_params_assigner(params, meta_with(("late", "int", False)), 0)
    assert str(info.value) == f"Snippet parameter name is not a valid identifier: {key}"
    assert "late" in params


@pytest.mark.parametrize(
    "params_dict, indent, error", [([("a", 1)], 0, AttributeError), ({}, "2", TypeError), ({}, 2.5, TypeError)]
)
def test_parameter_code_errors(params_dict, indent, error):
    with pytest.raises(error):
        SnippetHelper.get_snippet_params_assigner(params_dict, meta_with(), indent)
