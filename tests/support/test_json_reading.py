"""JSON read by the package's C++ reader must be exactly what json.loads gives.

OPResult.from_json hands each member to the record unchanged, so `{"msg": V}`
shows the value the reader made of V.
"""

import json
import math
import sys
import random

import pytest
from hypothesis import given, settings, strategies as st

from norvanecore.core_spec import OPResult

VALUES = [
    "0",
    "-0",
    "12",
    "-7",
    "123456789012345678901234567890",
    "1.5",
    "-0.0",
    "1e3",
    "1E-2",
    "2.5e+10",
    "1e400",
    "-1e400",
    "NaN",
    "Infinity",
    "-Infinity",
    "true",
    "false",
    "null",
    '""',
    '"plain"',
    '"caf\u00e9 \U0001f600"',
    '"\\u00e9\\n\\t\\"\\\\\\/\\b\\f\\r"',
    '"\\ud83d\\ude00"',
    '"\\uD83D\\uDE00"',
    '"\x7f"',
    "[]",
    "{}",
    '[1, [2, [3, {}]], "x"]',
    '{"a": 1, "a": 2, "b": {"c": [true, null]}}',
    " \t\n\r[ 1 ,\n 2 ] ",
    '{"k\\u0000ey": "v"}',
    '"' + "x" * 10000 + '"',
    "[" * 150 + "]" * 150,
    # Texts stored two and four bytes a character: numbers, literals and escapes beside wide characters.
    '["\u6f22", 1.5e3, true, "\\u00e9\\n", {"k": -0}, "\U0001f600"]',
    '{"\u00e9": ["\u00ff", null]}',
    '"\ud800 raw"',
]

# Texts json.loads refuses or reads in a way the fast path hands over: the outcome must still be identical.
HANDED_OVER = [
    '"\\ud800"',
    '"\\udc00x"',
    '"a\x01b"',
    '"\\x"',
    "01",
    "1.",
    "1e",
    "-",
    "[1,]",
    '{"a" 1}',
    '{"a": 1,}',
    "[1] x",
    "\ufeff1",
    '"unterminated',
    "[" * 5000 + "]" * 5000,
    "9" * 5000,
    "-NaN",
    "tru",
    "'single'",
    "\uff11",
    "[1, \uff12]",
    '"\\u\uff10\uff10e9"',
    '"\\u00\u0665\u0665"',
    "1\u00e9",
    '"\U0001f600\x01"',
]


def read(value_text):
    return OPResult.from_json('{"msg": ' + value_text + "}").msg


def same(a, b):
    # A walk of its own rather than a recursion: the deepest texts read back nested deeper than the
    # interpreter lets Python code recurse (3.13's generators count twice per level).
    pending = [(a, b)]
    while pending:
        a, b = pending.pop()
        if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
            if not math.isnan(b):
                return False
            continue
        if type(a) is not type(b):
            return False
        if isinstance(a, dict):
            if list(a) != list(b):
                return False
            pending.extend((a[k], b[k]) for k in a)
        elif isinstance(a, list):
            if len(a) != len(b):
                return False
            pending.extend(zip(a, b))
        elif not (a == b and (not isinstance(a, float) or math.copysign(1, a) == math.copysign(1, b))):
            return False
    return True


def outcome(fn, text):
    try:
        return "value", fn(text)
    except Exception as e:  # the exception itself is compared
        return "error", (type(e), str(e))


@pytest.mark.parametrize("text", VALUES + HANDED_OVER)
def test_reads_as_json_loads_does(text):
    kind, expected = outcome(lambda t: json.loads('{"msg": ' + t + "}")["msg"], text)
    got_kind, got = outcome(read, text)
    assert got_kind == kind
    assert same(got, expected) if kind == "value" else got == expected


def random_value(rng, depth=0):
    pick = rng.randrange(8 if depth < 4 else 5)
    if pick == 0:
        return rng.randrange(-(10**20), 10**20)
    if pick == 1:
        return rng.choice([rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randrange(-300, 300), 0.1, -0.0])
    if pick == 2:
        return "".join(
            chr(
                rng.choice(
                    [
                        rng.randrange(32, 127),
                        rng.randrange(0x80, 0xD800),
                        rng.randrange(0xE000, 0x110000),
                        10,
                        9,
                        34,
                        92,
                    ]
                )
            )
            for _ in range(rng.randrange(12))
        )
    if pick == 3:
        return rng.choice([True, False, None])
    if pick == 4:
        return ""
    if pick in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {
        random_value(rng, 4) if rng.random() < 0.5 else "k": random_value(rng, depth + 1)
        for _ in range(rng.randrange(5))
    }


# Strings with escapes of every width, long and short, with runs of backslashes before quotes (an
# escaped quote is not the end), read from the escaped form and from raw UTF-8 beside escapes.
ESCAPED_STRINGS = [
    "\u00e9" * 70000 + "\n",
    'a\u4e2d"' * 30000 + "\u2014",
    '\\"' * 3 + "\\\\" + '"' + "\\",
    "b\U0001f600\t" * 25000 + "\U0010ffff",
    "\x7f\x00\x1f\u00ff",
]


@pytest.mark.parametrize("ensure_ascii", [True, False])
@pytest.mark.parametrize("value", ESCAPED_STRINGS, ids=range(len(ESCAPED_STRINGS)))
def test_strings_with_escapes_read_as_json_loads_does(value, ensure_ascii):
    text = json.dumps(value, ensure_ascii=ensure_ascii)
    got = read(text)
    assert got == json.loads(text) == value
    assert type(got) is str and sys.getsizeof(got) == sys.getsizeof(value)  # the same, narrowest, width


@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_random_documents_read_as_json_loads_does(ensure_ascii):
    rng = random.Random(7)
    for _ in range(300):
        value = random_value(rng)
        text = json.dumps(value, ensure_ascii=ensure_ascii, separators=rng.choice([(",", ":"), (", ", ": ")]))
        assert same(read(text), json.loads(text)), text


any_text = st.text(st.characters(exclude_categories=()), max_size=12)  # lone surrogates too
documents = st.recursive(
    st.one_of(
        st.none(),
        st.booleans(),
        st.integers(),
        st.integers(min_value=-(10**40), max_value=10**40),
        st.floats(),
        any_text,
    ),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(any_text, inner, max_size=4),
    max_leaves=25,
)


@settings(max_examples=300, deadline=None)
@given(documents, st.booleans(), st.sampled_from([(",", ":"), (", ", ": "), (" , ", " :\n ")]))
def test_generated_documents_read_as_json_loads_does(value, ensure_ascii, separators):
    text = json.dumps(value, ensure_ascii=ensure_ascii, separators=separators)
    assert same(read(text), json.loads(text))


# Texts near JSON's grammar, mostly malformed: the value or the decoder's error, exactly.
near_json = st.lists(
    st.sampled_from(list('[]{}",:.-+eE0123456789 \\ntrufalsNIiy\x01\u00e9') + ["\\ud800"]), max_size=20
).map("".join)


@settings(max_examples=300, deadline=None)
@given(near_json)
def test_any_text_reads_or_fails_as_json_loads_does(text):
    def error(e):
        return (type(e), e.msg, e.pos) if isinstance(e, json.JSONDecodeError) else (type(e), str(e))

    try:
        expected = ("value", json.loads('{"msg": ' + text + "}")["msg"])
    except Exception as e:  # the exception itself is compared
        expected = ("error", error(e))
    try:
        got = ("value", read(text))
    except Exception as e:
        got = ("error", error(e))
    assert got[0] == expected[0]
    assert same(got[1], expected[1]) if got[0] == "value" else got == expected


def test_invalid_record_text_raises_the_decoders_error():
    text = '{"msg": "a",}'
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as err:
        OPResult.from_json(text)
    assert (err.value.msg, err.value.pos) == (expected.value.msg, expected.value.pos)


class Text(str):
    pass


class BomText(str):
    def startswith(self, *args):  # json.loads asks the text whether it starts with a BOM
        return True


class ShortText(str):
    def __len__(self):  # json.loads compares the end of the document with len()
        return 3


@pytest.mark.parametrize(
    "text",
    [Text('{"msg": "x"}'), BomText('{"msg": "x"}'), ShortText('{"msg": "x"}')],
    ids=["plain subclass", "startswith", "__len__"],
)
def test_a_str_subclass_reads_or_fails_as_json_loads_does(text):
    kind, expected = outcome(lambda t: json.loads(t)["msg"], text)
    got_kind, got = outcome(lambda t: OPResult.from_json(t).msg, text)
    assert (got_kind, got) == (kind, expected)


@pytest.mark.parametrize(
    "character", ["\t", "\u00e9", "\u20ac", "\U0001f600"], ids=["escape", "Latin-1", "BMP", "astral"]
)
def test_a_long_string_with_escapes_reads_within_the_memory_json_loads_needs(run_python, character):
    # Under an address-space limit that leaves json.loads room for its result and a little more, the reader
    # must read the text too: it once gathered every code point in four bytes first (eight times an escaped
    # tab's result) and failed with MemoryError where json.loads read the text.
    run = run_python(f"""
        import json, os, resource
        from norvanecore.core_spec import OPResult
        n = 20_000_000
        expected = {character!r} * n
        text = json.dumps({{"msg": expected}})
        width = 4 if ord(expected[0]) > 0xFFFF else 2 if ord(expected[0]) > 0xFF else 1
        with open("/proc/self/status") as f:
            mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        room = mapped + 2 * n * width + (64 << 20)
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):   # the sanitizer's shadow needs terabytes of it
            resource.setrlimit(resource.RLIMIT_AS, (room, room))
        assert json.loads(text)["msg"] == expected     # the limit leaves json.loads its room
        print(OPResult.from_json(text).msg == expected)
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "True"
