"""The date and time formulas in both forms: construction, date values and arithmetic, date parts, names."""

import datetime as dt
import math
import re
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from norvanecore import wrangle2
from norvanecore.wrangle2 import WrangleC2

W = WrangleC2
NAN = float("nan")
OOB = pd.errors.OutOfBoundsDatetime


def named(values, dtype=None):
    """A named Series on a non-range index."""
    index = pd.Index([10 * (i + 1) for i in range(len(values))], name="k")
    return pd.Series(values, index=index, name="x", dtype=dtype)


def dates(*texts):
    return named(pd.to_datetime(list(texts), format="ISO8601"))


def row_wise(name, *columns):
    """The row form applied element by element, None for a missing date."""
    f = getattr(W, f"nvx_{name}")
    return [None if any(v is pd.NaT for v in values) else f(*values) for values in zip(*columns)]


def assert_elements(result, expected):
    assert len(result) == len(expected)
    for got, want in zip(result.tolist(), expected):
        if want is None:
            assert got is pd.NaT or (isinstance(got, float) and math.isnan(got))
        else:
            assert got == want


class FixedClock(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2024, 3, 5, 15, 42, 7, 123456)

    @classmethod
    def today(cls):
        return cls(2024, 3, 5, 15, 42, 8)


@pytest.fixture
def fixed_clock(monkeypatch):
    monkeypatch.setattr(wrangle2, "datetime", FixedClock)
    return FixedClock


# --- construction --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("date", (2024, 2, 29), dt.datetime(2024, 2, 29)),
        ("date", ("2024", " 3 ", "5"), dt.datetime(2024, 3, 5)),
        ("date", (2024.9, 3.99, 5.5), dt.datetime(2024, 3, 5)),
        ("date", (2024, True, True), dt.datetime(2024, 1, 1)),
        ("date", (np.int64(2300), 1, 1), dt.datetime(2300, 1, 1)),  # beyond datetime64[ns]
        ("time", (4, 30, 0), dt.datetime(2000, 1, 1, 4, 30)),
        ("time", (23, 59, 59.9), dt.datetime(2000, 1, 1, 23, 59, 59)),
        ("time", ("4", -0.5, 5), dt.datetime(2000, 1, 1, 4, 0, 5)),
    ],
)
def test_construction_row_wise(name, args, expected):
    result = getattr(W, f"nvx_{name}")(*args)
    assert type(result) is dt.datetime and result == expected


CONSTRUCTION_ERRORS = [
    ("date", (2023, 2, 29), ValueError, "day is out of range for month"),
    ("date", (2024, 13, 1), ValueError, "month must be in 1..12"),
    ("date", (0, 1, 1), ValueError, "year 0 is out of range"),
    ("date", (10000, 1, 1), ValueError, "year 10000 is out of range"),
    ("date", (2**40, 1, 1), OverflowError, "signed integer is greater than maximum"),
    ("date", (2024, 3, NAN), ValueError, "cannot convert float NaN to integer"),
    ("date", (2024, 3, "3.5"), ValueError, "invalid literal for int"),
    ("time", (24, 0, 0), ValueError, "hour must be in 0..23"),
    ("time", (1, 60, 0), ValueError, "minute must be in 0..59"),
    ("time", (1, 0, -1), ValueError, "second must be in 0..59"),
]


@pytest.mark.parametrize("name, args, error, message", CONSTRUCTION_ERRORS)
def test_construction_row_wise_refuses_as_the_constructor(name, args, error, message):
    with pytest.raises(error, match=message):
        getattr(W, f"nvx_{name}")(*args)


@pytest.mark.parametrize("dtype", [object, None])  # elements by int(), or NumPy columns read in place
@pytest.mark.parametrize("name, args, error, message", CONSTRUCTION_ERRORS)
def test_construction_twin_refuses_each_row_as_the_row_form(name, args, error, message, dtype):
    # The faulty row sits second, among good ones; the first argument is a column.
    columns = [named([args[0] if i == 1 else {"date": 2024, "time": 1}[name] for i in range(3)], dtype=dtype)]
    columns += [named([a if i == 1 else 1 for i in range(3)], dtype=dtype) for a in args[1:]]
    with pytest.raises(error, match=message):
        getattr(W, f"nvx_{name}_fast")("PANDAS", 3, *columns)


def test_construction_row_wise_refuses_none():
    with pytest.raises(TypeError):
        W.nvx_date(2024, 3, None)


@pytest.mark.parametrize(
    "name, columns",
    [
        ("date", ([2024, 1900, 2262], [2, 3, 4], [29, 1, 11])),
        ("date", ([2024.9, 2023.0, 1677.9], [3.99, 1.0, 12.0], [5.5, 31.0, 31.0])),
        ("date", (["2024", " 2000 ", "1999"], [3, 12, 12], [True, 31, 31])),
        ("time", ([0, 23, 4], [0, 59, 30], [0, 59, 5.9])),
        ("time", (["4", "12", "0"], [30.2, 0, 0], [0, 1, 2])),
    ],
)
def test_construction_twin_agrees_with_the_row_form(name, columns):
    cols = [named(columns[0]), pd.Series(columns[1], name="x"), np.array(columns[2], dtype=object)]
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", 3, *cols)
    assert result.dtype == pd.to_datetime(["2000-01-01"]).dtype  # what pandas makes of date texts
    assert result.index.equals(cols[0].index)  # by position, on the first column's index
    assert result.tolist() == row_wise(name, *columns)


def test_construction_twin_widens_single_values():
    result = W.nvx_date_fast("PANDAS", 3, 2024, 3, 5)
    pd.testing.assert_series_equal(result, pd.Series(pd.to_datetime(["2024-03-05"] * 3)))
    result = W.nvx_time_fast("PANDAS", 2, named([4, 5]), 30, 0)
    assert result.tolist() == [pd.Timestamp("2000-01-01 04:30"), pd.Timestamp("2000-01-01 05:30")]
    assert list(result.index) == [10, 20] and result.name is None  # the name the Series share


@pytest.mark.parametrize("name", ["date", "time"])
def test_construction_twin_keeps_the_labels_of_a_series_subclass(name):
    class Labelled(pd.Series):
        pass

    values = {"date": [2024, 2025], "time": [1, 2]}[name]
    first = Labelled(values, index=pd.Index([10, 20]), name="x")
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", 2, first, 3, 5)  # the constants sit on 0, 1
    assert list(result.index) == [10, 20]
    assert result.tolist() == row_wise(name, values, [3, 3], [5, 5])


def test_construction_twin_refuses_columns_of_different_lengths():
    with pytest.raises(ValueError, match="different lengths: 3 and 2"):
        W.nvx_date_fast("PANDAS", 3, named([2024, 2024, 2024]), named([1, 2]), 1)


def test_construction_twin_beyond_the_nanosecond_range():
    assert W.nvx_date(2300, 1, 1) == dt.datetime(2300, 1, 1)
    try:  # the unit pandas gives date texts decides, as for the texts themselves
        expected = pd.to_datetime(pd.Series(["20000101", "23000101"]))
    except OOB:
        with pytest.raises(OOB, match="2300-01-01 00:00:00, at position 1"):
            W.nvx_date_fast("PANDAS", 2, named([2000, 2300]), 1, 1)
    else:
        assert W.nvx_date_fast("PANDAS", 2, named([2000, 2300]), 1, 1).tolist() == expected.tolist()


def test_now_and_today_read_the_global_clock(fixed_clock):
    assert W.nvx_now() == dt.datetime(2024, 3, 5, 15, 42, 7, 123456)
    assert W.nvx_today() == dt.datetime(2024, 3, 5, 15, 42, 8)  # with the time of day
    for twin in (W.nvx_now_fast, W.nvx_today_fast):
        result = twin("PANDAS", 1000)
        assert type(result) is np.datetime64 and result.dtype == "datetime64[us]"
        assert result == np.datetime64("2024-03-05T15:42:07.123456")


def test_now_twins_give_local_time(run_python):
    # Away from UTC, the twins give the local clock as the row forms do.
    code = """
        import datetime, numpy as np
        from norvanecore.wrangle2 import WrangleC2 as W
        for twin, row in ((W.nvx_now_fast, W.nvx_now), (W.nvx_today_fast, W.nvx_today)):
            local = np.datetime64(row(), "us")
            utc = np.datetime64(datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None), "us")
            got = twin("PANDAS", 3)
            assert abs(got - local) < np.timedelta64(5, "s"), (got, local)
            assert abs(got - utc - np.timedelta64(330, "m")) < np.timedelta64(5, "s"), (got, utc)
        print("ok")
    """
    assert run_python(code, env={"TZ": "NVX-05:30"}).check().stdout.strip() == "ok"


# --- date values and arithmetic ----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        (("2000-01-01 00:00:00",), 36526),
        (("2000-01-01 18:30:00",), 36526),
        (("1900-01-01 00:00:00",), 2),
        (("1900-03-01 00:00:00",), 61),
        (("1899-12-30 00:00:00",), 0),
        (("1800-01-01 00:00:00",), -36522),
        (("2000-01-01",), 36526),  # the default format also reads a date alone
        (("2024-02-29",), 45351),
        (("01.02.2000", "%d.%m.%Y"), 36557),
    ],
)
def test_datevalue(args, expected):
    assert W.nvx_datevalue(*args) == expected and type(W.nvx_datevalue(*args)) is int


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("2000-01-01 10:00",), ValueError, "does not match format '%Y-%m-%d %H:%M:%S'"),
        (("2000-01-01", "%Y-%m-%d %H:%M"), ValueError, "does not match format '%Y-%m-%d %H:%M'"),
        ((dt.datetime(2000, 1, 1),), TypeError, "must be str"),
    ],
)
def test_datevalue_errors(args, error, message):
    with pytest.raises(error, match=message):
        W.nvx_datevalue(*args)


@pytest.mark.parametrize(
    "s, expected",
    [
        ("04:30", 0.1875),
        ("04:30:00", 0.1875),
        ("06:00:00", 0.25),
        ("12:00", 0.5),
        ("00:00:01", 1 / 86400),
        ("23:59:59", 86399 / 86400),
        ("4:5:6", 14706 / 86400),
        ("00:00", 0.0),
    ],
)
def test_timevalue_is_seconds_over_a_day(s, expected):
    assert W.nvx_timevalue(s) == expected


@pytest.mark.parametrize(
    "s, message",
    [
        ("24:00:00", "does not match format '%Y-%m-%d %H:%M:%S'"),
        ("04", "does not match format '%Y-%m-%d %H:%M:%S'"),
        ("04:30:00:00", "unconverted data remains: :00"),
        (dt.datetime(2000, 1, 1), "does not match format"),  # the formatted text holds two dates
    ],
)
def test_timevalue_refuses_other_texts(s, message):
    with pytest.raises(ValueError, match=message):
        W.nvx_timevalue(s)


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("edate_m", (dt.datetime(2024, 1, 31), 1), dt.datetime(2024, 2, 29)),
        ("edate_m", (dt.datetime(2023, 1, 31), 1), dt.datetime(2023, 2, 28)),
        ("edate_m", (dt.datetime(2023, 10, 31), 1), dt.datetime(2023, 11, 30)),
        ("edate_m", (dt.datetime(2023, 11, 15, 10), 1), dt.datetime(2023, 12, 15, 10)),  # the time is kept
        ("edate_m", (dt.datetime(2023, 12, 15), 12), dt.datetime(2024, 12, 15)),
        ("edate_m", (dt.datetime(2023, 12, 31, 6, 7, 8, 9), 2), dt.datetime(2024, 2, 29, 6, 7, 8, 9)),
        ("edate_m", (dt.datetime(2024, 3, 31, 10, 30), -1), dt.datetime(2024, 2, 29, 10, 30)),
        ("edate_m", (dt.datetime(2024, 3, 31, 10, 30), 0), dt.datetime(2024, 3, 31, 10, 30)),
        ("edate_m", (dt.datetime(2024, 3, 31), 1.9), dt.datetime(2024, 4, 30)),
        ("edate_m", (dt.datetime(2024, 3, 31), -0.5), dt.datetime(2024, 3, 31)),
        ("edate_m", (dt.datetime(2024, 3, 31), "-13"), dt.datetime(2023, 2, 28)),
        ("edate_m", (dt.date(2023, 12, 31), 2), dt.datetime(2024, 2, 29)),
        ("edate_m", (pd.Timestamp("2024-01-31 10:00"), 1), dt.datetime(2024, 2, 29, 10)),
        ("edate_y", ("2024-02-29", 1), dt.datetime(2025, 2, 28)),
        ("edate_y", (dt.datetime(2024, 2, 29, 10), -4), dt.datetime(2020, 2, 29, 10)),
        ("edate_y", (dt.datetime(2024, 2, 29, 10), 2.0), dt.datetime(2026, 2, 28, 10)),
        ("edate_y", (dt.date(2024, 2, 29), 1), dt.date(2025, 2, 28)),
        ("edate_d", ("2024-03-01", -1), dt.datetime(2024, 2, 29)),
        ("edate_d", (dt.datetime(2024, 3, 1), 0.5), dt.datetime(2024, 3, 1, 12)),
        ("edate_d", (dt.date(2024, 3, 1), 1.5), dt.date(2024, 3, 2)),
        ("days", (dt.datetime(2024, 3, 1), dt.datetime(2024, 2, 1)), 29),
        ("days", (dt.datetime(2024, 2, 1), dt.datetime(2024, 3, 1)), -29),
        ("days", (dt.datetime(2024, 3, 1), dt.datetime(2024, 2, 29, 12)), 0),
        ("days", (dt.datetime(2024, 2, 29, 12), dt.datetime(2024, 3, 1)), -1),
        ("days", (dt.date(2024, 3, 1), dt.date(2023, 3, 1)), 366),
    ],
)
def test_date_arithmetic_row_wise(name, args, expected):
    result = getattr(W, f"nvx_{name}")(*args)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("edate_m", ("2024-01-31", 1), AttributeError),  # text is not parsed
        ("edate_m", ("2024-01-31", -1), TypeError),
        ("edate_m", (dt.datetime(2024, 1, 31), NAN), ValueError),
        ("edate_m", (dt.datetime(9999, 12, 1), 1), ValueError),
        ("edate_y", ("2024-02-29", 1.5), ValueError),
        ("edate_y", (dt.datetime(2024, 2, 29), 1.5), TypeError),  # the first error only sends it to the parser
        ("edate_d", (None, 1), TypeError),
        ("days", ("2024-03-01", "2024-02-01"), TypeError),
    ],
)
def test_date_arithmetic_row_wise_errors(name, args, error):
    with pytest.raises(error):
        getattr(W, f"nvx_{name}")(*args)


EDATE_DATES = [
    "2024-01-31 10:30:00",
    "2023-12-31 00:00:00",
    "NaT",
    "1900-02-28 23:59:59.999999",
    "2262-01-31 00:00:00",
    "1700-01-31 12:00:00",
    "2024-02-29 06:00:00",
]


@pytest.mark.parametrize(
    "name, counts",
    [
        ("edate_m", 1),
        ("edate_m", [1, 2, 3, 12, -1, 1, 13]),
        ("edate_m", [1.9, -0.5, 7.2, -25.0, 2.99, 0.0, -12.7]),
        ("edate_m", ["1", 2, True, "-3", 1.5, 0, "12"]),
        ("edate_y", -4),
        ("edate_y", [1, -1, 0, 3, 0, 1, -4]),
        ("edate_y", [1.0, 2.0, 0.0, -3.0, 0.0, 5.0, 1.0]),
        ("edate_d", 1.5),
        ("edate_d", [1, -1, 0, 31, -1, 365, 1]),
        ("edate_d", [0.5, -1.25, 7.0, 1e-6, 1 / 3, -0.1, 2.5]),
        ("edate_d", [0.5, 1, True, 2, -3, 0, 0.25]),
    ],
)
def test_edate_twins_agree_with_the_row_forms(name, counts):
    col = dates(*EDATE_DATES)
    count_col = (
        named(counts, dtype=object if any(isinstance(c, str) for c in counts) else None)
        if isinstance(counts, list)
        else counts
    )
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", len(col), col, count_col)
    assert result.dtype == col.dtype and result.index.equals(col.index) and result.name == "x"  # pandas keeps the unit
    count_values = count_col.tolist() if isinstance(count_col, pd.Series) else [counts] * len(col)
    expected = [
        None if d is pd.NaT else pd.Timestamp(getattr(W, f"nvx_{name}")(d.to_pydatetime(), c))
        for d, c in zip(col, count_values)
    ]
    assert_elements(result, expected)


@pytest.mark.parametrize("unit", ["s", "ms"])
@pytest.mark.parametrize(
    "counts, finer",
    [
        ([1, -1, 0, 31, -1, 365, 1], False),
        ([0.5, -1.25, 7.0, 1 / 86400, 1 / 3, -0.1, 2.5], False),  # whole seconds
        ([0.5, -1.25, 7.0, 1e-6, 1 / 3, -0.1, 2.5], True),  # 1e-6 days is 86.4 ms
        (1e-6, True),
    ],
)
def test_edate_d_on_second_and_millisecond_columns_keeps_what_the_row_form_keeps(unit, counts, finer):
    # A move finer than the column's unit gives microseconds, as pandas' sum with such a span does; whole moves keep
    # the unit.
    col = dates(*EDATE_DATES).astype(f"datetime64[{unit}]")
    count_col = named(counts) if isinstance(counts, list) else counts
    result = W.nvx_edate_d_fast("PANDAS", len(col), col, count_col)
    assert result.dtype == ("datetime64[us]" if finer else col.dtype) and result.index.equals(col.index)
    count_values = counts if isinstance(counts, list) else [counts] * len(col)
    expected = [
        None if d is pd.NaT else pd.Timestamp(W.nvx_edate_d(d.to_pydatetime(), c)) for d, c in zip(col, count_values)
    ]
    assert_elements(result, expected)


# Zoned dates move as the row forms move them: months and years on the local wall clock (not by NumPy's
# average month), days as elapsed time. New York's 2024-03-10 02:30 does not exist and its 2024-11-03 01:30
# happens twice; the zone's implementation (pytz for a name, zoneinfo) decides those as it does row-wise.
ZONES = {
    "UTC": "UTC",
    "+05:30": dt.timezone(dt.timedelta(hours=5, minutes=30)),
    "New York": "America/New_York",
    "New York (zoneinfo)": zoneinfo.ZoneInfo("America/New_York"),
}
ZONED_DATES = [
    "2024-01-31 10:00",
    "2024-02-10 02:30",
    "2024-10-03 01:30",
    "NaT",
    "2024-03-10 12:00",
    "2024-04-10 02:30",
    "2024-12-03 01:30",
    "2024-01-03 01:30",
]


@pytest.mark.parametrize("zone", ZONES, ids=str)
@pytest.mark.parametrize(
    "name, count",
    [
        ("edate_m", 1),
        ("edate_m", 10),
        ("edate_m", -1),
        ("edate_m", -11),
        ("edate_m", [1, -1, 2, 5, -3, 1, 0, 10]),
        ("edate_y", 1),
        ("edate_y", -1),
        ("edate_y", [1, -1, 1, 1, 2, 0, -1, 1]),
        ("edate_d", 1),
        ("edate_d", -1),
        ("edate_d", 1.5),
        ("edate_d", [0.25, -1, 1, 1, -1.5, 31, 1, 2]),
    ],
)
def test_edate_twins_on_zoned_dates_agree_with_the_row_forms(zone, name, count):
    col = dates(*ZONED_DATES).dt.tz_localize(ZONES[zone])
    count_col = named(count) if isinstance(count, list) else count
    counts = count if isinstance(count, list) else [count] * len(col)
    expected, failure = [], None
    for d, c in zip(col, counts):
        try:
            expected.append(None if d is pd.NaT else getattr(W, f"nvx_{name}")(d, c))
        except Exception as e:  # a missing or ambiguous local time refused row-wise
            failure = failure or e
    twin = getattr(W, f"nvx_{name}_fast")
    if failure is not None:
        with pytest.raises(type(failure)):
            twin("PANDAS", len(col), col, count_col)
        return
    result = twin("PANDAS", len(col), col, count_col)
    assert result.dtype == col.dtype and result.index.equals(col.index) and result.name == "x"
    # the same instants; in UTC, since == between zones calls a missing or repeated local time unequal
    assert_elements(
        result.dt.tz_convert("UTC"), [None if e is None else e.astimezone(dt.timezone.utc) for e in expected]
    )


@pytest.mark.parametrize("zone", ["UTC", "+05:30"])
@pytest.mark.parametrize(
    "name, count, wall",
    [
        ("edate_m", 1, "2024-02-29 10:00"),
        ("edate_y", 1, "2025-01-31 10:00"),
        ("edate_m", -2, "2023-11-30 10:00"),
        ("edate_d", 29, "2024-02-29 10:00"),
    ],
)
def test_edate_twins_move_zoned_dates_by_the_calendar(zone, name, count, wall):
    col = dates("2024-01-31 10:00").dt.tz_localize(ZONES[zone])
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", 1, col, count)
    assert result.tolist() == [pd.Timestamp(wall).tz_localize(ZONES[zone])]


@pytest.mark.parametrize("name, count", [("edate_m", 1), ("edate_y", 1), ("edate_d", 1.5)])
@pytest.mark.parametrize(
    "date",
    [
        np.datetime64("2024-01-31T10:00:00.000000"),  # as the NOW twin gives it
        np.array(["2024-01-31T10:00", "2024-02-29T10:00"], dtype="datetime64[us]"),
    ],
)
def test_edate_twins_move_numpy_dates_by_the_calendar(name, count, date):
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", 2, date, count)
    starts = [pd.Timestamp(d).to_pydatetime() for d in np.broadcast_to(date, 2)]
    assert result.tolist() == [pd.Timestamp(getattr(W, f"nvx_{name}")(d, count)) for d in starts]
    assert list(result.index) == [0, 1]


def test_edate_twin_spreads_a_single_date_over_the_count_column():
    result = W.nvx_edate_m_fast("PANDAS", 2, np.datetime64("2024-01-31T10:00:00.000000"), named([1, 2]))
    assert result.tolist() == [pd.Timestamp("2024-02-29 10:00"), pd.Timestamp("2024-03-31 10:00")]
    assert list(result.index) == [10, 20] and result.name == "x"


@pytest.mark.parametrize(
    "name, count, error, message",
    [
        ("edate_y", 1.5, ValueError, "Non-integer years and months are ambiguous"),
        ("edate_y", named([1, 1.5]), ValueError, "Non-integer years and months are ambiguous"),
        ("edate_m", named([1, NAN]), ValueError, "cannot convert float NaN to integer"),
        ("edate_d", named([1, NAN]), ValueError, "cannot convert float NaN to integer"),
        ("edate_m", named([1, 12 * 300]), OOB, "2324-01-01 00:00:00, at position 1"),
        ("edate_y", 10**30, OOB, "at position 0"),
        ("edate_d", named([1, 10**6]), OOB, "4761-11-28 00:00:00, at position 1"),
        ("edate_d", named([1, -(10**6)]), OOB, "-714-02-03 00:00:00, at position 1"),
        ("edate_d", 10**15, OverflowError, "too large"),  # timedelta refuses it, as row-wise
        ("edate_m", 10**30, OOB, "at position 0"),
    ],
)
def test_edate_twin_errors(name, count, error, message):
    with pytest.raises(error, match=message):
        getattr(W, f"nvx_{name}_fast")("PANDAS", 2, dates("2024-01-01", "2024-01-01").astype("datetime64[ns]"), count)


@pytest.mark.parametrize(
    "unit, name, count, message",
    [
        ("ns", "edate_m", 12 * 300, "Out of bounds nanosecond timestamp: 2324-01-01 00:00:00, at position 1"),
        ("us", "edate_m", 12 * 300_000, "Out of bounds microsecond timestamp: 302024-01-01 00:00:00, at position 1"),
        ("us", "edate_y", 300_000, "Out of bounds microsecond timestamp: 302024-01-01 00:00:00, at position 1"),
        # moves too large to name their date
        ("ms", "edate_m", 12_000_000, "Out of bounds millisecond timestamp, at position 1"),
        ("s", "edate_m", -12_000_000, "Out of bounds second timestamp, at position 1"),
        ("s", "edate_y", 1_000_000, "Out of bounds second timestamp, at position 1"),
    ],
)
def test_edate_twins_refuse_a_date_beyond_the_columns_unit_in_pandas_words(unit, name, count, message):
    col = named(pd.to_datetime(["2024-01-31 10:30:00", "2024-01-01 00:00:00"]).as_unit(unit))
    with pytest.raises(OOB, match=f"^{re.escape(message)}$"):
        getattr(W, f"nvx_{name}_fast")("PANDAS", 2, col, named([1, count]))


def test_days_twin_is_the_pandas_expression():
    end = dates("2024-03-01", "2024-03-01 00:00:00", "NaT", "1900-01-01", "2262-04-11")
    start = dates("2024-02-01", "2024-02-29 12:00", "2024-01-01", "2000-01-01", "2000-09-22")
    result = W.nvx_days_fast("PANDAS", 5, end, start)
    pd.testing.assert_series_equal(result, (end - start).dt.days, check_exact=True)
    no_missing = W.nvx_days_fast("PANDAS", 2, end[:2], start[:2])
    assert no_missing.dtype == "int64" and no_missing.tolist() == [29, 0]
    with pytest.raises(OverflowError):  # pandas' own error for a span beyond int64
        W.nvx_days_fast(
            "PANDAS", 1, dates("2262-04-11").astype("datetime64[ns]"), dates("1677-09-22").astype("datetime64[ns]")
        )


def test_days_twin_on_single_values_and_by_position():
    assert W.nvx_days_fast("PANDAS", 2, "2024-03-01", "2024-02-01").tolist() == [29, 29]
    # A widened constant sits on 0 .. n-1 and still pairs by position.
    result = W.nvx_days_fast("PANDAS", 2, dates("2024-03-01", "2024-03-02"), "2024-02-01")
    assert result.tolist() == [29, 30] and list(result.index) == [10, 20]


# --- date parts ----------------------------------------------------------------------------------

PARTS = [
    "year",
    "month",
    "day",
    "days_in_month",
    "day_of_year",
    "day_of_week",
    "week_of_year",
    "hour",
    "minute",
    "second",
    "millisecond",
    "is_leap_year",
    "month_name",
    "day_name",
]
PANDAS = {
    "year": lambda s: s.dt.year,
    "month": lambda s: s.dt.month,
    "day": lambda s: s.dt.day,
    "days_in_month": lambda s: s.dt.days_in_month,
    "day_of_year": lambda s: s.dt.day_of_year,
    "day_of_week": lambda s: s.dt.day_of_week,
    "week_of_year": lambda s: s.dt.isocalendar().week.astype(int),
    "hour": lambda s: s.dt.hour,
    "minute": lambda s: s.dt.minute,
    "second": lambda s: s.dt.second,
    "millisecond": lambda s: s.dt.microsecond // 1000,
    "is_leap_year": lambda s: s.dt.is_leap_year,
    "month_name": lambda s: s.dt.month_name(),
    "day_name": lambda s: s.dt.day_name(),
}
SAMPLE = "2024-02-29 13:45:30.123456"


@pytest.mark.parametrize(
    "name, expected",
    [
        ("year", 2024),
        ("month", 2),
        ("day", 29),
        ("days_in_month", 29),
        ("day_of_year", 60),
        ("day_of_week", 3),
        ("week_of_year", 9),
        ("hour", 13),
        ("minute", 45),
        ("second", 30),
        ("millisecond", 123),
        ("is_leap_year", True),
        ("month_name", "February"),
        ("day_name", "Thursday"),
    ],
)
def test_parts_of_one_date_in_both_forms(name, expected):
    for value in (SAMPLE, pd.Timestamp(SAMPLE), dt.datetime.fromisoformat(SAMPLE)):
        assert getattr(W, f"nvx_{name}")(value) == expected
    assert getattr(W, f"nvx_{name}_fast")("PANDAS", 1, named([SAMPLE])).tolist() == [expected]
    assert getattr(W, f"nvx_{name}_fast")("PANDAS", 3, SAMPLE).tolist() == [expected] * 3


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("days_in_month", "2023-02-10", 28),
        ("days_in_month", "1900-02-10", 28),
        ("days_in_month", "2000-02-10", 29),
        ("day_of_year", "2023-12-31", 365),
        ("day_of_year", "2024-12-31", 366),
        ("day_of_week", "2024-01-01", 0),
        ("day_of_week", "2024-01-07", 6),
        ("week_of_year", "2021-01-01", 53),
        ("week_of_year", "2024-12-30", 1),
        ("month", "03/04/2024", 3),  # dateutil's default: month first
        ("day", "03/04/2024", 4),
        ("hour", "2024-01-01T10:00:00+02:00", 10),  # the offset stays, nothing is converted
        ("hour", dt.datetime(2024, 1, 1), 0),
        ("hour", dt.time(7, 8, 9), 7),
        ("year", dt.date(2024, 5, 6), 2024),
        ("year", dt.datetime(2300, 1, 1), 2300),  # beyond datetime64[ns]
        ("is_leap_year", "2000-06-01", True),
        ("is_leap_year", "1900-03-01", False),
        ("is_leap_year", "2023-12-31", False),
        ("month_name", "2024-03-05", "March"),
        ("day_name", "2024-03-05", "Tuesday"),
        ("millisecond", "2024-01-01 10:20:30.5", 500),
        ("millisecond", dt.datetime(2024, 1, 1, 10, 20, 30, 999999), 999),
        ("millisecond", dt.datetime(2024, 1, 1, 10, 20, 30), 0),
    ],
)
def test_parts_row_wise(name, value, expected):
    result = getattr(W, f"nvx_{name}")(value)
    assert result == expected and type(result) is type(expected)


def test_parts_row_wise_fill_missing_fields_from_today():
    today = dt.date.today()
    assert (W.nvx_hour("10:30"), W.nvx_minute("10:30"), W.nvx_second("10:30")) == (10, 30, 0)
    assert (W.nvx_year("10:30"), W.nvx_month("10:30"), W.nvx_day("10:30")) == (today.year, today.month, today.day)


@pytest.mark.parametrize("name", PARTS)
@pytest.mark.parametrize(
    "value, error", [(45000, TypeError), (None, TypeError), (NAN, TypeError), ("not a date", ValueError)]
)
def test_parts_row_wise_refuse_what_the_parser_refuses(name, value, error):
    with pytest.raises(error):
        getattr(W, f"nvx_{name}")(value)


@pytest.mark.parametrize("name", ["hour", "minute", "second", "millisecond"])
def test_clock_parts_of_a_plain_date_go_to_the_parser(name):
    with pytest.raises(TypeError):
        getattr(W, f"nvx_{name}")(dt.date(2024, 1, 1))


def test_parts_of_a_missing_date_row_wise():
    assert W.nvx_is_leap_year(pd.NaT) is False
    assert math.isnan(W.nvx_millisecond(pd.NaT)) and math.isnan(W.nvx_year(pd.NaT))
    for name in ("month_name", "day_name"):
        with pytest.raises(TypeError):
            getattr(W, f"nvx_{name}")(pd.NaT)


# Dates around the edges of the calendar arithmetic: the epoch, before it, century
# years, leap days, ISO weeks across years, the ends of datetime64[ns].
EDGES = [
    "1970-01-01",
    "1969-12-31 23:59:59.999999999",
    "1677-09-21 00:12:43.145224193",
    "2262-04-11 23:47:16.854775807",
    "1900-02-28",
    "1900-03-01",
    "2000-02-29",
    "2100-03-01",
    "2020-12-31",
    "2021-01-03",
    "2021-01-04",
    "2026-12-28",
    "2027-01-01",
    "1804-12-31 12:00",
    "2004-12-27",
    "1999-01-01 00:00:00.000999",
]


@pytest.mark.parametrize("name", PARTS)
@pytest.mark.parametrize("unit", ["ns", "us", "ms", "s"])
def test_part_twins_are_the_pandas_expressions(name, unit):
    values = pd.to_datetime(EDGES, format="ISO8601")
    if unit != "ns":
        values = values[1:-1].as_unit(unit) if unit == "s" else values[3:-1].as_unit(unit)
    col = named(values)
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", len(col), col)
    pd.testing.assert_series_equal(result, PANDAS[name](pd.to_datetime(col)), check_exact=True)


@pytest.mark.parametrize("name", PARTS)
def test_part_twins_with_a_missing_date(name):
    col = dates("2024-02-29 13:45:30.5", "NaT", "2021-01-01")
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", 3, col)
    if name == "week_of_year":  # NaN where the date is missing, as the other parts
        pd.testing.assert_series_equal(result, named([9.0, NAN, 53.0]).rename("week"))
    else:
        pd.testing.assert_series_equal(result, PANDAS[name](col), check_exact=True)


@pytest.mark.parametrize("name", PARTS)
def test_part_twins_agree_with_the_row_forms(name):
    rng = np.random.default_rng(11)
    ticks = rng.integers(np.iinfo(np.int64).min + 1, np.iinfo(np.int64).max, 3000)
    col = named(ticks.view("datetime64[ns]"))
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", len(col), col)
    row = getattr(W, f"nvx_{name}")
    assert result.tolist() == [row(t) for t in col]


def test_part_twins_convert_columns_as_pandas_does():
    assert W.nvx_year_fast("PANDAS", 1, named([45000])).tolist() == [1970]  # nanoseconds after the epoch
    assert W.nvx_year_fast("PANDAS", 2, named(["2024-01-01", None])).tolist()[0] == 2024
    with pytest.raises(OOB):
        W.nvx_year_fast("PANDAS", 2, dt.datetime(2300, 1, 1))
    aware = named(pd.to_datetime(["2024-01-01 23:30"]).tz_localize("Asia/Kolkata"))
    pd.testing.assert_series_equal(W.nvx_hour_fast("PANDAS", 1, aware), aware.dt.hour)


def test_row_forms_read_the_datetime_global_at_call_time(fixed_clock):
    assert type(W.nvx_date(2024, 1, 2)) is FixedClock
    assert type(W.nvx_time(1, 2, 3)) is FixedClock
    assert type(W.nvx_edate_m(dt.datetime(2024, 1, 31), 1)) is FixedClock


@pytest.mark.parametrize("name, count", [("edate_m", 12 * 300), ("edate_d", 10**6)])
def test_edate_twins_keep_a_microsecond_column_beyond_the_nanosecond_range(name, count):
    col = named(["2024-01-31 10:00", "NaT"], dtype="datetime64[us]")
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", 2, col, count)
    assert result.dtype == col.dtype
    assert result.tolist()[0] == pd.Timestamp(getattr(W, f"nvx_{name}")(col[10].to_pydatetime(), count))


def test_days_twin_on_microsecond_columns_beyond_the_nanosecond_range():
    end, start = (
        named(["3000-01-01", "2024-01-01"], dtype="datetime64[us]"),
        named(["1000-01-01", "NaT"], dtype="datetime64[us]"),
    )
    pd.testing.assert_series_equal(W.nvx_days_fast("PANDAS", 2, end, start), (end - start).dt.days, check_exact=True)
