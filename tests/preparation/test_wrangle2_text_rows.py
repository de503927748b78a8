"""RIGHT's and LEN's row forms against the plain Python they stand for
(`str(t)[-chars:]`, the empty text for 0; `len(t)`), on the edge values a
row can hold: empty and non-ASCII texts, counts beyond the text, negative,
huge, bool and NumPy counts, a str subclass, numbers and missing values."""

import numpy as np
import pytest

from norvanecore.wrangle2 import WrangleC2


class Text(str):
    pass


def plain_right(t, chars=1):
    if t is None or (isinstance(t, float) and t != t):
        return t
    return "" if chars == 0 else str(t)[-chars:]


TEXTS = ["", "a", "abc", "héllo", "日本語テキスト", "a\U0001f600b", "\udcff x", Text("sub"), 12345, 2.5, True]
COUNTS = [
    1,
    2,
    3,
    0,
    -1,
    -2,
    -10,
    10,
    2**62,
    -(2**62),
    2**63,
    -(2**63),
    2**70,
    True,
    False,
    np.int64(2),
    np.int64(-1),
    np.int8(0),
]


@pytest.mark.parametrize("t", TEXTS, ids=repr)
@pytest.mark.parametrize("chars", COUNTS, ids=repr)
def test_right_is_the_plain_slice(t, chars):
    got = WrangleC2.nvx_right(t, chars)
    expected = plain_right(t, chars)
    assert got == expected and type(got) is type(expected)


# The shared texts Python's slice gives: the text itself when whole, the empty text, one Latin-1 character.
@pytest.mark.parametrize("t, chars", [("abc", 3), ("abc", 9), ("日本語", 3), ("é", 1), ("abc", 1), ("", 1), ("abc", 0)])
def test_right_gives_the_shared_texts_the_slice_gives(t, chars):
    assert WrangleC2.nvx_right(t, chars) is plain_right(t, chars)


@pytest.mark.parametrize("t", [None, float("nan")], ids=repr)
def test_right_keeps_missing_values(t):
    assert WrangleC2.nvx_right(t, 2) is t


@pytest.mark.parametrize("chars, error", [(1.5, TypeError), ("2", TypeError), (None, TypeError)])
def test_right_refuses_what_a_slice_refuses(chars, error):
    with pytest.raises(error):
        WrangleC2.nvx_right("abc", chars)


@pytest.mark.parametrize("t", ["", "abc", "日本語", Text("sub"), "a\U0001f600b"], ids=repr)
def test_len_is_len(t):
    assert WrangleC2.nvx_len(t) == len(t) and type(WrangleC2.nvx_len(t)) is int
