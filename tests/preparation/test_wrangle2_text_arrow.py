"""The text twins on Arrow-backed columns as their buffers hold them: chunks read from an offset, validity bits
with no missing entry, large_string and string_view layouts, entries longer than one step of the search, matches
that run over an entry's end into the next one, needles at chunk and block edges (65,536 entries), NUL bytes and
ASCII next to longer characters. Every answer must be the row form's on each entry of Series.tolist()."""

import math
import random
import child_processes
from arrow_columns import from_buffers
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from norvanecore.wrangle2 import WrangleC2

W = WrangleC2
NAN_STR = pd.StringDtype("pyarrow", na_value=np.nan)


def missing(v):
    return v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v))


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # the error's class is the outcome
        return type(e)


def assert_row_forms(name, col, twin_args, row_args):
    """The twin on `col` against the row form on each entry: the same value, the same missing entries."""
    got = getattr(W, f"nvx_{name.lower()}_fast")("PANDAS", len(col), *twin_args(col))
    row = getattr(W, f"nvx_{name.lower()}")
    values = got.tolist()
    assert len(values) == len(col)
    for i, v in enumerate(col.tolist()):
        want = outcome(row, *row_args(v))
        if missing(want):
            assert missing(values[i]), (name, i, v, values[i])
        elif isinstance(want, bool):
            assert isinstance(values[i], (bool, np.bool_)) and bool(values[i]) == want, (name, i, v, values[i])
        elif isinstance(want, int):
            # beside missing entries NaN-marked integers are floats, as the accessor gives them
            assert not isinstance(values[i], (bool, np.bool_)) and values[i] == want, (name, i, v, values[i], want)
        else:
            assert values[i] == want and type(values[i]) is type(want), (name, i, v, values[i], want)


# (formula, constants, twin's arguments, row form's arguments): the column c and the constants k
def column_first(name, *k):
    return name, (lambda c: (c, *k)), (lambda v: (v, *k))


def needle_first(name, needle, *k):
    return name, (lambda c: (needle, c, *k)), (lambda v: (needle, v, *k))


SEARCHES = [
    column_first("CONTAINS", "ab"),
    column_first("CONTAINS", "a"),
    column_first("CONTAINS", "aba"),  # longer than two bytes: candidates compared whole
    column_first("CONTAINS", "\u00e9a"),
    column_first("CONTAINS", ""),
    column_first("COUNTT", "a"),
    column_first("COUNTT", "ab"),
    column_first("COUNTT", "aa"),  # matches that could overlap: counted without overlap
    column_first("COUNTT", "aba"),
    column_first("COUNTT", ""),
    needle_first("FIND", "a"),
    needle_first("FIND", "ba"),
    needle_first("FIND", "b\u00e9"),
    needle_first("FIND", "abab"),
    needle_first("FIND", ""),
    needle_first("FIND", "b", 3),
    needle_first("SEARCH", "AB"),
    needle_first("SEARCH", "a"),
    needle_first("FIND2", "ab", 0, None),
    column_first("STARTSWITH", "ab"),
    column_first("STARTSWITH", "abababab"),  # eight bytes: one word
    column_first("STARTSWITH", "ababababa"),
    column_first("STARTSWITH", ("b", "\u00e9")),
    column_first("STARTSWITH", ""),
    column_first("ENDSWITH", "ba"),
    column_first("ENDSWITH", "a"),
    column_first("LEN"),
    column_first("UPPER"),
    column_first("LOWER"),
    column_first("TITLE"),
    column_first("SWAPCASE"),
    column_first("CASEFOLD"),
    column_first("ISALPHA"),
    column_first("ISLOWER"),
]

# entries made of few letters, so that matches are frequent and run over entries' ends
PIECES = ["a", "b", "ab", "ba", "\u00e9", "\u00df", "\u03a3", "\u0130", "A", " ", "\x00", "\U0001d400"]
TEXTS = st.lists(st.sampled_from(PIECES), max_size=24).map("".join)
ENTRIES = st.lists(st.one_of(TEXTS, TEXTS, TEXTS, st.none()), max_size=40)


def layouts(entries):
    """The same entries in each layout an Arrow-backed column can have."""
    array = pa.array(entries, pa.large_string())
    yield "str", pd.Series(entries, dtype=NAN_STR)
    yield "string[pyarrow]", pd.Series(entries, dtype="string[pyarrow]")
    # two chunks, the first read from an offset that is no whole byte of its validity bits
    head = pa.array(["pad", None, "ab"] + entries[: len(entries) // 2], pa.large_string()).slice(3)
    tail = pa.array(entries[len(entries) // 2 :], pa.large_string())
    yield "chunked", pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array([head, tail])))
    # a validity buffer whose bits are all set (no entry missing), and an empty chunk first
    present = [e if e is not None else "" for e in entries]
    valid = pa.array(present + [None], pa.large_string()).slice(0, len(present))
    yield (
        "valid bits, none missing",
        pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array([pa.array([], pa.large_string()), valid]))),
    )
    yield "large_string", pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array([array])))
    if hasattr(pa, "string_view"):
        yield "string_view", pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array([array.cast(pa.string_view())])))


def arrow_layouts(entries):
    out = []
    for label, col in layouts(entries):
        try:
            if isinstance(col.array, pd.arrays.ArrowStringArray):
                out.append((label, col))
        except Exception:  # a layout this pandas cannot hold as a text column
            pass
    return out


@pytest.mark.parametrize("name, twin_args, row_args", SEARCHES, ids=[f"{s[0]}-{i}" for i, s in enumerate(SEARCHES)])
def test_searches_and_case_mappings_on_every_layout(name, twin_args, row_args):
    @settings(max_examples=25, derandomize=True, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(entries=ENTRIES)
    def check(entries):
        for label, col in arrow_layouts(entries):
            assert_row_forms(name, col, twin_args, row_args)

    check()


def long_column():
    # more entries than one block (65,536), needles across chunk and block edges, ASCII and other chunks
    rng = random.Random(11)
    entries = [rng.choice(["", "a", "b", "ab", "ba", "aab", "bab", "\u00e9", "xyz" * 7, None]) for _ in range(70_000)]
    for at in (65_535, 65_536, 65_537, 69_999):
        entries[at] = "ab" if entries[at] is None else entries[at] + "a"
    return entries


@pytest.mark.parametrize(
    "name, twin_args, row_args",
    [s for s in SEARCHES if s[0] in {"CONTAINS", "COUNTT", "FIND", "STARTSWITH", "LEN", "UPPER", "TITLE", "ISALPHA"}],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_long_columns_across_blocks_and_chunks(name, twin_args, row_args):
    entries = long_column()
    ascii_only = [e.replace("\u00e9", "e") if e else e for e in entries]
    for values in (entries, ascii_only):
        half = len(values) // 3
        chunked = pd.Series(
            pd.arrays.ArrowStringArray(
                pa.chunked_array(
                    [pa.array(values[:half], pa.large_string()), pa.array(values[half:], pa.large_string())]
                )
            )
        )
        for col in (pd.Series(values, dtype=NAN_STR), chunked):
            assert_row_forms(name, col, twin_args, row_args)


def test_an_entry_at_the_end_of_the_data_is_read_no_further():
    # the last entries of a buffer: fewer than sixteen bytes follow them
    for tail in (["ab"], ["a" * 15], ["xab" * 5 + "b"], ["", "ba"]):
        entries = ["ab" * 20] + tail
        for _, col in arrow_layouts(entries):
            for name, twin_args, row_args in SEARCHES[:19]:
                assert_row_forms(name, col, twin_args, row_args)


# every code point but the surrogates (no valid UTF-8 holds one) up to U+FFFF, and one of every block of 256
# beyond it (97 apart), with a few cased ones there
POINTS = [chr(c) for c in range(0x10000) if not 0xD800 <= c < 0xE000]
POINTS += [chr(c) for c in range(0x10000, 0x110000, 97)] + ["\U0001e922", "\U00010400", "\U0001d400"]


def assert_every_entry(name, entries):
    col = pd.Series(entries, dtype=NAN_STR)
    got = getattr(W, f"nvx_{name.lower()}_fast")("PANDAS", len(col), col)
    row = getattr(W, f"nvx_{name.lower()}")
    want = [row(v) for v in entries]
    assert got.dtype == col.dtype or not isinstance(want[0], str)
    bad = [(v, g, w) for v, g, w in zip(entries, got.tolist(), want) if g != w or type(g) is not type(w)]
    assert not bad, bad[:10]


@pytest.mark.parametrize("name", ["UPPER", "LOWER", "TITLE", "PROPER", "SWAPCASE", "CASEFOLD"])
def test_case_mappings_of_every_code_point_and_its_neighbours(name):
    # each code point's mapping is learnt from str's own method; its neighbours decide title case (cased
    # or not) and a capital sigma's final form: after a cased character, case-ignorable ones skipped (the
    # code point between "A" or "1" and the sigma), and not before a cased one the same way
    entries = []
    for c in POINTS:
        entries += [c, c + "a", "A" + c + "b", "\u03a3" + c, c + "\u03a3"]
        entries += ["A" + c + "\u03a3", "1" + c + "\u03a3", "A\u03a3" + c, "A\u03a3" + c + "b", "A\u03a3" + c + "1"]
    assert_every_entry(name, entries)


@pytest.mark.parametrize(
    "name",
    ["ISALNUM", "ISALPHA", "ISDIGIT", "ISSPACE", "ISLOWER", "ISUPPER", "ISTITLE", "ISNUMERIC", "ISDECIMAL", "LEN"],
)
def test_classes_and_lengths_of_every_code_point(name):
    # each code point's classes come from a table learnt from the interpreter's own; an ASCII prefix
    # or suffix decides some tests before or after it
    entries = []
    for c in POINTS:
        entries += [c, "a" + c, c + "A", "A" + c + "b", c + "1", " " + c, c * 3]
    assert_every_entry(name, entries)


@pytest.mark.parametrize(
    "name",
    [
        "ISALNUM",
        "ISALPHA",
        "ISDIGIT",
        "ISSPACE",
        "ISLOWER",
        "ISUPPER",
        "ISTITLE",
        "ISNUMERIC",
        "ISDECIMAL",
        "LEN",
        "TITLE",
    ],
)
def test_columns_of_ascii_texts_only(name):
    # a chunk without a longer character is taken at once: every ASCII character alone, beside a letter
    # and a digit, runs across the 64-byte steps of the count, and empty entries
    rng = random.Random(3)
    alphabet = [chr(c) for c in range(128)]
    entries = []
    for c in alphabet:
        entries += [c, "a" + c, c + "1", "A" + c + "b", c * 70, ""]
    letters = "aZ1 \t\x1c:"
    entries += ["".join(rng.choice(letters) for _ in range(rng.randrange(100))) for _ in range(500)]
    assert_every_entry(name, entries)


def test_tables_learnt_in_one_call_and_by_threads_at_once_serve_the_next():
    # A fresh process, so that no block is learnt before: threads map and test columns of the same blocks
    # at once (the class tests let the GIL go and take it to learn), then single calls meet blocks learnt
    # by other calls, every answer against str's own method on each entry.
    script = r"""
import random, sys, threading
import numpy as np, pandas as pd
from norvanecore.wrangle2 import WrangleC2 as W
dtype = pd.StringDtype("pyarrow", na_value=np.nan)
rng = random.Random(5)
blocks = [b for b in range(0x110000 // 256) if not 0xD8 <= b < 0xE0]
rng.shuffle(blocks)
def entries(some):
    return [chr(b * 256 + rng.randrange(256)) + chr(b * 256 + k) + "Σ" for b in some for k in range(0, 256, 17)]
names = ["upper", "lower", "title", "swapcase", "casefold", "isalpha", "isupper", "istitle", "isdecimal"]
bad = []
def run(name, texts):
    col = pd.Series(texts, dtype=dtype)
    got = getattr(W, f"nvx_{name}_fast")("PANDAS", len(col), col).tolist()
    want = [getattr(t, name)() for t in texts]
    bad.extend((name, t, g, w) for t, g, w in zip(texts, got, want) if g != w)
first = [entries(blocks[k::16][:40]) for k in range(8)]
threads = [threading.Thread(target=run, args=(names[k % len(names)], first[k])) for k in range(8)]
threads += [threading.Thread(target=run, args=(names[(k + 3) % len(names)], first[k])) for k in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for name in names:
    run(name, entries(blocks[:400]))
print(len(bad), bad[:5])
"""
    done = child_processes.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.startswith("0 "), done.stdout[-3000:]


@pytest.mark.parametrize("needle", ["a", "ab", "b\u00e9", "aba", "\u00df"])
def test_find_positions_in_stretches_of_ascii_and_longer_characters(needle):
    # FIND counts a short entry's continuation bytes before its match only where a stretch of entries
    # holds many longer characters: stretches of each kind in turn, and a few such entries among ASCII ones
    rng = random.Random(5)
    ascii_words = ["ab", "xab", "bba", "abab", "b", "", "aba aba", "x" * 20 + "ab"]
    wide_words = ["\u00e9ab", "\u00df\u00dfa", "\u03a3b\u00e9", "\U0001d400aba", "\u00e9" * 9 + "ab", "\u00e9" * 14]
    entries = []
    for stretch in range(8):
        words = wide_words if stretch % 3 == 1 else ascii_words
        entries += [rng.choice(words) for _ in range(3000 + 700 * stretch)]
    for at in range(0, len(entries), 97):
        entries[at] = rng.choice(wide_words)
    assert_row_forms("FIND", pd.Series(entries, dtype=NAN_STR), lambda c: (needle, c), lambda v: (needle, v))


JOINING = ["CONCATENATE", "TEXTJOIN2", "TEXTCONCAT", "CONCAT"]


def assert_joined(name, pieces):
    """The joining twin on columns sharing one index (and texts) against the row form on each row's values."""
    columns = [p for p in pieces if isinstance(p, pd.Series)]
    assert all(c.index is columns[0].index for c in columns)  # the one-pass reading needs the same index
    got = getattr(W, f"nvx_{name.lower()}_fast")("PANDAS", len(columns[0]), *pieces)
    assert str(got.dtype) == str(columns[0].dtype), (name, got.dtype)
    rows = [c.tolist() for c in columns]
    values = got.tolist()
    for i in range(len(columns[0])):
        given = iter(r[i] for r in rows)
        args = [next(given) if isinstance(p, pd.Series) else p for p in pieces]
        assert values[i] == getattr(W, f"nvx_{name.lower()}")(*args), (name, i, args, values[i])


def on_index(col, index):
    return pd.Series(col.array, index=index)


@pytest.mark.parametrize("name", JOINING)
def test_joining_twins_on_every_pair_of_layouts(name):
    # each row's pieces are read by a block of rows within one chunk of every column: columns of other
    # layouts and chunk edges side by side, missing entries, short texts copied in one step up to the data's end
    @settings(max_examples=20, derandomize=True, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(entries=ENTRIES, text=st.sampled_from(["-", "", "\u00e9\u00e9", "x" * 20]))
    def check(entries, text):
        cols = arrow_layouts(entries)
        for (_, a), (_, b) in zip(cols, cols[1:] + cols[:1]):
            b = on_index(b, a.index)
            for pieces in ([a, text, b], [text, a], [a, b, a], [a]):
                assert_joined(name, pieces)

    check()


@pytest.mark.parametrize("name", JOINING)
def test_joining_twins_across_blocks_and_unlike_chunks(name):
    entries = long_column()
    first = pd.Series(entries, dtype=NAN_STR)
    parts = [pa.array(entries[a:b], pa.large_string()) for a, b in ((0, 20_000), (20_000, 65_537), (65_537, None))]
    second = on_index(pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array(parts))), first.index)
    assert_joined(name, [first, "|", second])
    assert_joined(name, [second, first])


# every code point str.split() splits at, and neighbours that only look like one: NUL, other 0xC2 and
# 0xE2 0x80 characters (U+00A9, U+2010), the characters next to the whitespace ranges
SPACES = [chr(c) for c in range(0x110000) if chr(c).isspace()]
NOT_SPACES = [
    "\x00",
    "\x08",
    "\x0e",
    "\x1b",
    "\x21",
    "\u00a9",
    "\u0084",
    "\u00a1",
    "\u2010",
    "\u200b",
    "\u3001",
    "\u1681",
]
TRIM_PIECES = SPACES + NOT_SPACES + ["a", "bc", " ", "  ", "\u00e9", "\U0001d400"]
TRIM_ENTRIES = st.lists(
    st.one_of(st.lists(st.sampled_from(TRIM_PIECES), max_size=12).map("".join), st.none()), max_size=40
)


def test_trim_on_every_layout_with_every_kind_of_whitespace():
    # short entries the squeeze leaves alone are copied in runs; any whitespace but one blank between words,
    # or a byte that may start such a character, takes the entry through the exact squeeze
    @settings(max_examples=150, derandomize=True, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(entries=TRIM_ENTRIES)
    def check(entries):
        for _, col in arrow_layouts(entries):
            assert_row_forms("TRIM", col, lambda c: (c,), lambda v: (v,))

    check()


@pytest.mark.parametrize("space", SPACES + NOT_SPACES, ids=lambda c: f"U+{ord(c):04X}")
def test_trim_at_each_place_in_a_short_entry(space):
    # the character first, last, inside, doubled, beside a blank, in entries up to and past sixteen bytes,
    # and in the last entries of the data (fewer than sixteen bytes after them)
    entries = []
    for word in ("a", "ab cd", "abcdefghijklmn"):
        entries += [space + word, word + space, "x" + space + word, space * 2 + word, word + " " + space, space]
    entries += ["ab", "x" + space]
    for _, col in arrow_layouts(entries):
        assert_row_forms("TRIM", col, lambda c: (c,), lambda v: (v,))


def test_trim_across_blocks_and_chunks():
    rng = random.Random(3)
    words = ["ab", "a b", " a", "b ", "a  b", "\u00e9\u3000x", "\u00a9 x", "", "x" * 30 + "  y", None]
    entries = [rng.choice(words) for _ in range(70_000)]
    third = len(entries) // 3
    chunked = pd.Series(
        pd.arrays.ArrowStringArray(
            pa.chunked_array(
                [pa.array(entries[:third], pa.large_string()), pa.array(entries[third:], pa.large_string())]
            )
        )
    )
    for col in (pd.Series(entries, dtype=NAN_STR), chunked):
        assert_row_forms("TRIM", col, lambda c: (c,), lambda v: (v,))


BYTE_TWINS = ["UPPER", "LOWER", "TITLE", "SWAPCASE", "CASEFOLD", "ISALPHA", "ISTITLE", "ISUPPER", "LEN", "TRIM"]


# entries no valid UTF-8 holds, each beside valid ones; a lead byte's length or value must not send a kernel
# past its entry, its buffer or its tables (U+10FFFF)
@pytest.mark.parametrize(
    "bad",
    [
        b"\xf7\xbf\xbf\xbf",  # a four-byte form past U+10FFFF (block 0x1FFF of a 0x1100-block table)
        b"\xf4\x90\x80\x80",  # U+110000
        b"\xff\xff\xff\xff\xff\xff\xff\xff",
        b"\xed\xa0\x80",  # a surrogate
        b"\xc0\x80",  # an overlong NUL
        b"\xe0\x80\x80",  # an overlong three-byte form
        b"\x80",  # a continuation byte first
        b"a\xe0",  # a lead byte at the entry's end
        b"\xce",  # and at the buffer's end
        b"\xf0\x9d\x90",  # a four-byte character cut short
    ],
)
@pytest.mark.parametrize("name", BYTE_TWINS)
def test_entries_that_are_not_utf8_raise_the_decoders_error(name, bad):
    twin = getattr(W, f"nvx_{name.lower()}_fast")
    for entries in ([b"\xce\xa3a", bad], [bad, b"\xc3\xa9"], [b"ab", bad, b"x"]):
        col = from_buffers(entries)
        with pytest.raises(UnicodeDecodeError):
            twin("PANDAS", len(col), col)


def test_the_utf8_check_takes_what_the_strict_decoder_takes():
    # every lead byte with the second bytes at each range's edges and the later bytes at a continuation's
    # edges, alone and after 15 ASCII bytes (the check then skips a 16-byte step and carries its state
    # across), each in a column of its own: what bytes.decode refuses raises, what it takes gives its length
    edges = [0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF]
    tails = [0x7F, 0x80, 0xBF, 0xC0]
    forms = []
    for lead in range(0x80, 0x100):
        for second in edges:
            forms.append(bytes([lead, second]))
            forms += [bytes([lead, second, t]) for t in tails if lead >= 0xE0]
            forms += [bytes([lead, second, t, u]) for t in tails for u in tails if lead >= 0xF0]
    taken, refused = [], []
    for prefix in (b"", b"x" * 15):
        for form in forms:
            entry = prefix + form + b"yz"
            try:
                taken.append((entry, len(entry.decode())))
            except UnicodeDecodeError:
                refused.append(entry)
    col = from_buffers([e for e, _ in taken])
    assert W.nvx_len_fast("PANDAS", len(col), col).tolist() == [n for _, n in taken]
    wrongly_taken = []
    for entry in refused:
        col = from_buffers([b"ab", entry])
        try:
            W.nvx_len_fast("PANDAS", len(col), col)
            wrongly_taken.append(entry)
        except UnicodeDecodeError:
            pass
    assert not wrongly_taken, wrongly_taken[:10]


@pytest.mark.parametrize("name", BYTE_TWINS)
def test_a_character_split_between_entries_or_under_a_missing_one_is_not_read_as_whole(name):
    twin = getattr(W, f"nvx_{name.lower()}_fast")
    split = from_buffers([b"a\xc3", b"\xa9b"])  # the buffer is valid UTF-8, neither entry is
    hidden = from_buffers([b"\xce\xa3", b"\xf7\xbf\xbf\xbf", b"a"], valid=[True, False, True])
    for col in (split, hidden):
        with pytest.raises(UnicodeDecodeError):
            twin("PANDAS", len(col), col)


@pytest.mark.parametrize("name", [*BYTE_TWINS, "PROPER", "ISLOWER", "ISDECIMAL", "ISSPACE"])
def test_unpadded_buffers_read_to_their_last_byte_only(name):
    # the last entry ends at the buffer's last byte: a read of eight at a time must stop there
    tails = ["\u03a3", "a\u03a3", "\u01c5", "1\u01c6", "x\u00df", "\U0001d400", "ab\u0130", "\u1f80" * 3, " \u2003"]
    for tail in tails:
        for head in ([], ["ǅǆ", "ΑΣ b"], ["abcdefghij" * 3]):
            entries = [*head, tail]
            col = from_buffers([e.encode() for e in entries])
            assert_row_forms(name, col, lambda c: (c,), lambda v: (v,))
