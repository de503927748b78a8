"""JSON written by the package's C++ writer must be byte for byte what json.dumps writes.

OPResult.to_json writes its members through the writer, so `details=V` shows
how the writer writes V; its errors must be json.dumps's too.
"""

import collections
import enum
import json
import logging
import re
import sys

import pytest
from hypothesis import given, settings, strategies as st

from norvanecore.core_spec import OPResult
from norvanecore.log_hub import JsonFormatter


def written(value):
    return OPResult(details=value).to_json()


def expected(value):
    r = OPResult()
    return json.dumps(
        {
            "process_uuid": r.process_uuid,
            "user_error": r.user_error,
            "status": r.status,
            "msg": r.msg,
            "details": value,
            "error_code": r.error_code,
        }
    )


def outcome(fn, value):
    try:
        return "text", fn(value)
    except Exception as e:  # the exception itself is compared
        return "error", (type(e), str(e))


def assert_written_as_json_dumps(value):
    assert outcome(written, value) == outcome(expected, value)


# --- subclasses, as json's encoder treats them ------------------------------------


class Colour(enum.IntEnum):
    RED = 1
    BIG = 2**70


class Kind(str, enum.Enum):
    TEXT = "t\u00e9xt"


class Shouting(str):
    def __str__(self):
        return "NOT THIS"


class Counted(int):
    def __repr__(self):
        return "not this"


class Measured(float):
    def __repr__(self):
        return "not this"


class Backwards(list):
    def __iter__(self):
        return iter(list(list.__iter__(self))[::-1])


class Pair(tuple):
    pass


class Items(dict):
    """A mapping whose items() is what json writes, not its storage."""

    def items(self):
        return [("shown", 1), (2.5, [3]), (None, Counted(4))]


Point = collections.namedtuple("Point", "x y")


class Bad(dict):
    def items(self):
        return [("a", 1, 2)]


class NotIterable(dict):
    def items(self):
        return 5


@pytest.mark.parametrize(
    "value",
    [
        [Colour.RED, Colour.BIG, Kind.TEXT, Shouting("s"), Counted(-7), Measured(1.5), Measured("nan")],
        ["\x7f", "\x1f\x20\x7e\x80", "\udcff.txt"],  # escaped: DEL as well as control characters; a lone surrogate
        {Colour.RED: 1, Kind.TEXT: 2, Counted(3): 3, Measured(0.5): 4, Measured("-inf"): 5},
        {True: 1, False: 2, None: 3, 1.0: 4, -0.0: 5, 10**30: 6, "\udcff": 7},
        Backwards([1, [2, 3]]),
        Backwards(),
        Pair((1, 2)),
        Point(1, [2]),
        collections.OrderedDict([("b", 1), ("a", 2)]),
        Items(k="v"),
        Items(),
        # Errors, with json's own types and messages.
        Bad(a=1),
        NotIterable(a=1),
        {(1, 2): 3},
        {1: 1, frozenset(): 2},
        [1, object()],
        {"a": {1, 2}},
        b"bytes",
        [10**5000],
    ],
    ids=lambda v: type(v).__name__,
)
def test_subclasses_keys_and_refusals_as_json_dumps(value):
    assert_written_as_json_dumps(value)


# --- generated values ---------------------------------------------------------------

any_text = st.text(st.characters(exclude_categories=()), max_size=12)  # lone surrogates too
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**200), max_value=2**200),
    st.floats(),
    any_text,
    st.sampled_from([Colour.RED, Colour.BIG, Kind.TEXT, Shouting("x\n"), Counted(2**64), Measured(-0.0)]),
)
keys = st.one_of(any_text, st.integers(), st.floats(), st.booleans(), st.none(), st.sampled_from([Colour.RED]))
documents = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.lists(inner, max_size=4).map(Backwards),
        st.dictionaries(keys, inner, max_size=4),
        st.dictionaries(any_text, inner, max_size=4).map(collections.OrderedDict),
    ),
    max_leaves=25,
)


@settings(max_examples=300, deadline=None)
@given(documents)
def test_generated_values_are_written_as_json_dumps(value):
    assert_written_as_json_dumps(value)


# Texts of each width spanning the writer's 65536-character blocks, with the characters that need an
# escape right at a block's edge and at the text's end (where the widest escapes are written).
LONG_TEXTS = [
    ("x" * 65535 + '"\n' + "y" * 10, "ASCII"),
    ("\u00e9" * 65535 + "\x7f\x01" + "a" * 65536 + "\u00ff", "one byte"),
    ("a\u4e2d" * 32767 + "\u4e2d\t\\" + "\u2014" * 70000, "two bytes"),
    ("b\U0001f600" * 32768 + '\u4e2d"' + "\U0010ffff", "four bytes"),
    ("\u4e2d" * 3, "two bytes, short"),
    ("\U0001f600", "four bytes, alone"),
]


@pytest.mark.parametrize("text", [t for t, _ in LONG_TEXTS], ids=[i for _, i in LONG_TEXTS])
def test_long_texts_of_every_width_are_written_as_json_dumps(text):
    assert_written_as_json_dumps(text)
    assert_written_as_json_dumps({text: [text]})


# Every kind of character beside every other, in texts of two and four bytes a character: which of its
# forms a character takes (itself, a short escape, \uXXXX, a pair of them) must not depend on its neighbours
# or on being last.
CHARACTERS = [
    "a",
    " ",
    "~",
    "\x7f",
    "\x00",
    "\x1f",
    "\n",
    "\b",
    "\f",
    "\x0b",
    '"',
    "\\",
    "/",
    "\u0080",
    "\u00e9",
    "\u0100",
    "\u4e2d",
    "\ud800",
    "\udfff",
    "\uffff",
    "\U00010000",
    "\U0010ffff",
]


@pytest.mark.parametrize("wide", ["\u4e2d", "\U0001f600"], ids=["two bytes", "four bytes"])
def test_each_character_beside_each_other_is_written_as_json_dumps(wide):
    texts = [t for a in CHARACTERS for b in CHARACTERS for t in (wide + a + b, a + b + wide, a + wide + b)]
    assert [written(t) for t in texts] == [expected(t) for t in texts]


# --- cycles and depth ---------------------------------------------------------------


def test_a_container_met_twice_without_a_cycle_is_written_twice():
    shared = [1, {"a": []}]
    value = {"x": shared, "y": [shared, shared], "z": (shared,)}
    assert written(value) == expected(value)


@pytest.mark.parametrize(
    "make", [lambda v: [v], lambda v: {"k": v}, lambda v: ({"k": [v]},)], ids=["list", "dict", "mixed"]
)
def test_moderate_depth_is_written(make):
    value = 0
    for _ in range(400):
        value = make(value)
    if sys.version_info >= (3, 12):
        assert written(value) == expected(value)
    else:
        # Before 3.12 the C encoder's depth counts against the interpreter's recursion limit (1000): 1,200
        # levels are refused as json.dumps refuses them.
        def outcome(write):
            try:
                return write(value)
            except RecursionError:
                return RecursionError

        assert outcome(written) == outcome(expected)


def test_cycles_and_deep_nesting_raise_as_json_does_instead_of_crashing(run_python):
    # A fresh interpreter, so a stack overflow fails this test instead of ending the run.
    run = run_python("""
        import collections
        from norvanecore.core_spec import OPResult

        def self_list():
            a = []
            a.append(a)
            return a

        def self_dict():
            d = {}
            d["d"] = [1, {"again": d}]
            return d

        def through_subclasses():
            class Backwards(list):
                def __iter__(self):
                    return iter(list(list.__iter__(self))[::-1])
            inner = Backwards()
            outer = collections.OrderedDict(x=(inner,))
            inner.append(outer)
            return outer

        def nested(make):
            value = 0
            for _ in range(60_000):
                value = make(value)
            return value

        values = [self_list(), self_dict(), through_subclasses()] + [
            nested(make) for make in (lambda v: [v], lambda v: {"k": v}, lambda v: (v,),
                                      lambda v: collections.OrderedDict(k=v))]
        for value in values:
            try:
                OPResult(details=value).to_json()
            except ValueError as e:
                print(e)
            except RecursionError:
                print("RecursionError")
        try:
            OPResult.from_json('{"msg": ' + '[' * 60_000 + ']' * 60_000 + '}')
        except RecursionError as e:
            print("read:", type(e).__name__)
        print(OPResult(details=[[1]]).to_json().count("[["))  # the writer still works
    """).check()
    assert run.stdout.splitlines() == ["Circular reference detected"] * 3 + ["RecursionError"] * 4 + [
        "read: RecursionError",
        "1",
    ]


# --- the JSON log record ------------------------------------------------------------

TIME = re.compile(r'^\{"time": "([^"]+)", ')


def record(msg, args=(), exc_info=None):
    return logging.LogRecord("norvane.core", logging.WARNING, __file__, 1, msg, args, exc_info)


def as_json_dumps(text, message):
    return json.dumps(
        {"time": TIME.match(text).group(1), "level": "WARNING", "name": "norvane.core", "message": message}
    )


@pytest.mark.parametrize(
    "msg, args, message",
    [
        ("file %s", ("\udcff.txt",), "file \udcff.txt"),  # a file name that is not UTF-8
        ("\ud800 alone", (), "\ud800 alone"),
        ({"not": "text"}, (), "{'not': 'text'}"),
    ],
)
def test_log_record_holding_any_text_is_written_as_json_dumps(msg, args, message):
    text = JsonFormatter().format(record(msg, args))
    assert text == as_json_dumps(text, message)


def test_log_record_with_traceback_holding_a_surrogate():
    try:
        raise OSError("cannot open \udcff.txt")
    except OSError:
        rec = record("failed %s", ("\udcfe",), exc_info=sys.exc_info())
    text = JsonFormatter().format(rec)
    assert text == as_json_dumps(text, "failed \udcfe\n" + logging.Formatter().formatException(rec.exc_info))


def test_json_logging_keeps_a_record_naming_a_file_that_is_not_utf8(run_python):
    run = run_python(
        r"""
        from norvanecore import log_hub
        log_hub.LogHub.configure_global_logger(force_json_formatter=True)
        log_hub.get_logger(log_hub.Log.SDK).warning("file %s", "\udcff.txt")
    """,
        env={"NVX_INTERACTIVE": "True"},
    ).check()
    assert json.loads(run.stdout)["message"] == "file \udcff.txt"


@pytest.mark.parametrize("json_form", [False, True])
def test_the_log_file_keeps_a_record_naming_a_file_that_is_not_utf8(run_python, tmp_path, json_form):
    home = tmp_path / "home"
    home.mkdir()
    run_python(
        f"""
        from norvanecore import log_hub
        log_hub.LogHub.configure_global_logger(force_json_formatter={json_form})
        log_hub.get_logger(log_hub.Log.SDK).warning("file %s", "\\udcff.txt")
    """,
        home=home,
    ).check()
    written = (home / ".norvane" / "logs" / "norvane.log").read_text(encoding="utf-8")
    assert "file \\udcff.txt" in written
