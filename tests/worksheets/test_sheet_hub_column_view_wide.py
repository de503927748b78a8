"""The column view refresh and renumbering on every shape of records and labels: the same records as the
plain scans give (a reference written here), and a cost that grows linearly with the frame's width."""

import contextlib
import logging
import time

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from norvanecore.sheet_hub import WorksheetManager
from norvanecore.ws import ColViewStat

MAX_PASSES = 10000


class Loose:
    """A label equal to every text: only a scan can find what it matches."""

    def __eq__(self, other):
        return isinstance(other, str)

    __hash__ = None


class Stat(ColViewStat):
    pass


def reference_reorder(views, log):
    # The renumbering as its rule reads, one scan of the list per pass.
    for i in range(len(views)):
        passes = 0
        while True:
            passes += 1
            if passes > MAX_PASSES:
                log.append("Could not exit loop..")
                return
            found, nxt, nxt_index = 0, -1, None
            for k, record in enumerate(views):
                index = record.view_index
                if index == i:
                    found += 1
                elif index > i and (nxt_index is None or index < nxt_index):
                    nxt, nxt_index = k, index
            if found == 1:
                break
            if found == 0:
                views[nxt if nxt >= 0 else len(views) - 1].view_index = i
                continue
            first = True
            for record in views:
                if record.view_index == i:
                    if first:
                        first = False
                    else:
                        record.view_index = i + 1


def reference_refresh(known, labels, log):
    fresh = []
    for i, label in enumerate(labels):
        taken = ColViewStat(col_name=label, view_index=i)
        for record in known:
            if label == record.col_name:  # plain ==: a NaN label matches no record
                taken = record
                break
        fresh.append(taken)
    reference_reorder(fresh, log)
    return fresh


@contextlib.contextmanager
def recorded(name):
    records, logger = [], logging.getLogger(name)
    handler = logging.Handler(logging.DEBUG)
    handler.emit = records.append
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)


NAN = float("nan")
LABELS = [
    "a",
    "b",
    "c",
    "",
    "ß",
    0,
    1,
    2,
    -1,
    2**70,
    True,
    None,
    1.0,
    2.5,
    -0.0,
    NAN,
    ("a", 1),
    ("a", NAN),
    np.int64(1),
    np.float64(2.5),
    Loose(),
]
INDEXES = st.one_of(st.integers(-3, 12), st.sampled_from([np.int64(2), 2**70, -(2**70)]))


def outcome(call):
    try:
        return call()
    except Exception as exc:
        return exc


def build(spec, record_type):
    records = [record_type(col_name=LABELS[n], view_index=v) for n, v in spec]
    return records


def shape(records, known):
    # Each slot as the known record it is (by position) or a fresh record's fields.
    where = {id(r): k for k, r in enumerate(known)}
    return [
        (
            where.get(id(r), "new"),
            r.col_name if not isinstance(r.col_name, float) or r.col_name == r.col_name else "nan",
            r.view_index,
        )
        for r in records
    ]


@settings(max_examples=300, deadline=None, derandomize=True)
@given(
    known=st.lists(st.tuples(st.integers(0, len(LABELS) - 1), INDEXES), max_size=8),
    labels=st.lists(st.integers(0, len(LABELS) - 1), max_size=8),
    subclass=st.booleans(),
)
def test_refresh_gives_the_scans_records(known, labels, subclass):
    record_type = Stat if subclass else ColViewStat
    ours, theirs = build(known, record_type), build(known, record_type)
    manager = WorksheetManager()
    manager.ws.df = pd.DataFrame([[0] * len(labels)], columns=pd.Index([LABELS[n] for n in labels], dtype=object))
    manager.ws.col_view_stat_list = list(ours)
    with recorded("norvane.core") as records:
        got = outcome(manager.refresh_col_view_stat)
    log = []
    expected = outcome(lambda: reference_refresh(theirs, list(manager.ws.df.columns), log))
    # A label that does not compare (a NumPy scalar against a tuple) fails both alike.
    assert isinstance(got, Exception) == isinstance(expected, Exception)
    if isinstance(got, Exception):
        assert type(got) is type(expected)
    else:
        assert shape(manager.ws.col_view_stat_list, ours) == shape(expected, theirs)
    assert [r.getMessage() for r in records if r.levelno == logging.DEBUG] == log


@settings(max_examples=300, deadline=None, derandomize=True)
@given(indexes=st.lists(INDEXES, max_size=9), repeat=st.booleans(), subclass=st.booleans())
def test_reorder_gives_the_scans_indexes(indexes, repeat, subclass):
    record_type = Stat if subclass else ColViewStat
    ours = [record_type(col_name=f"c{k}", view_index=v) for k, v in enumerate(indexes)]
    theirs = [record_type(col_name=f"c{k}", view_index=v) for k, v in enumerate(indexes)]
    if repeat and ours:  # one record listed twice never settles: the scan's pass limit ends it
        ours.append(ours[0])
        theirs.append(theirs[0])
    manager = WorksheetManager()
    manager.ws.col_view_stat_list = ours
    manager.reorder_col_view_index()
    reference_reorder(theirs, [])
    assert [r.view_index for r in ours] == [r.view_index for r in theirs]
    assert [type(r.view_index) for r in ours] == [type(r.view_index) for r in theirs]


@pytest.mark.parametrize(
    "indexes",
    [[0, 1, 2, 3], [3, 2, 1, 0], [2, 0, 3, 1], [0], [1, 2, 3], [0, 1, 1, 2], [0, 2, 4, 6], [-1, 0, 1, 2], [3, 0, 1]],
    ids=str,
)
@pytest.mark.parametrize("repeat", [False, True])
def test_reorder_of_a_full_view_and_near_ones(indexes, repeat):
    # Each of 0 .. n-1 held once is the view after most steps; beside it the lists one change away from it.
    ours = [ColViewStat(col_name=f"c{k}", view_index=v) for k, v in enumerate(indexes)]
    theirs = [ColViewStat(col_name=f"c{k}", view_index=v) for k, v in enumerate(indexes)]
    if repeat:  # a record listed twice, in place of the last: its index is then held twice
        ours[-1], theirs[-1] = ours[0], theirs[0]
    manager = WorksheetManager()
    manager.ws.col_view_stat_list = ours
    log = []
    with recorded("norvane.core") as records:
        manager.reorder_col_view_index()
    reference_reorder(theirs, log)
    assert [r.view_index for r in ours] == [r.view_index for r in theirs]
    assert [r.getMessage() for r in records if r.levelno == logging.DEBUG] == log


@pytest.mark.parametrize(
    "columns",
    [
        pd.Index(["a", "b", None]),
        pd.Index(["a", "b"], dtype="string[python]"),
        pd.Index(["a", None], dtype="str"),
        pd.Index([3, 1, 2]),
        pd.Index([1.5, np.nan]),
        pd.Index([True, False], dtype=object),
        pd.RangeIndex(3),
        pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]),
        pd.DatetimeIndex(["2024-01-01", "2024-01-02"]),
        pd.CategoricalIndex(["x", "y"]),
        pd.Index(pd.array([1, 2], dtype="Int64")),
    ],
    ids=repr,
)
def test_records_hold_the_labels_iteration_gives(columns):
    manager = WorksheetManager()
    manager.ws.df = pd.DataFrame([[0] * len(columns)], columns=columns)
    for operation in ("reset_col_view_stat_list", "refresh_col_view_stat"):
        getattr(manager, operation)()
        names = [r.col_name for r in manager.ws.col_view_stat_list]
        labels = list(manager.ws.df.columns)
        assert [type(n) for n in names] == [type(v) for v in labels]
        assert [str(n) for n in names] == [str(v) for v in labels]


def relabel(df, how):
    if how == "columns assigned":
        df.columns = pd.Index(["x", "b"], dtype=df.columns.dtype)
    elif how == "renamed":
        return df.rename(columns={"a": "x"})
    elif how == "set_axis":
        labels = ["x", *df.columns[1:]]
        return df.set_axis(pd.Index(labels, dtype=df.columns.dtype) if df.columns.nlevels == 1 else labels, axis=1)
    elif how == "column added":
        df["x"] = 0
    elif how == "Arrow array replaced":  # the index's array object stays, holding another Arrow array
        import pyarrow as pa

        values = df.columns._data
        values._pa_array = pa.chunked_array([pa.array(["x", *df.columns[1:]], type=values._pa_array.type)])
    else:  # the index's own array set in place: it takes a new Arrow array, the index object stays
        df.columns._data[0] = "x"
    return df


COLUMNS = {
    "string[pyarrow]": lambda: pd.Index(["a", "b"], dtype="string[pyarrow]"),
    "str": lambda: pd.Index(["a", "b"], dtype="str"),
    "object": lambda: pd.Index(["a", "b"], dtype=object),
    "duplicate labels": lambda: pd.Index(["a", "a"], dtype="string[pyarrow]"),
    "MultiIndex": lambda: pd.MultiIndex.from_arrays([pd.Index(["a", "b"], dtype="string[pyarrow]"), [1, 2]]),
}
HOWS = ["columns assigned", "renamed", "set_axis", "column added", "set in place", "Arrow array replaced"]


@pytest.mark.parametrize(
    "kind, how",
    [
        (kind, how)
        for kind in COLUMNS
        if kind != "MultiIndex"
        for how in HOWS
        if not (kind == "object" and how == "Arrow array replaced")  # NumPy-backed labels: no Arrow array
    ]
    + [("MultiIndex", how) for how in ("renamed", "set_axis")],
)
def test_each_refresh_reads_the_labels_the_frame_has_then(kind, how):
    manager = WorksheetManager()
    manager.ws.df = pd.DataFrame([[0, 1]], columns=COLUMNS[kind]())
    manager.reset_col_view_stat_list()
    manager.refresh_col_view_stat()  # the labels of this index are read once here
    try:
        changed = relabel(manager.ws.df, how)
    except (ValueError, AttributeError, TypeError) as e:  # a pandas whose text labels are read-only NumPy objects
        pytest.skip(f"this pandas keeps {kind} labels so: {e}")
    manager.ws.df = changed
    manager.refresh_col_view_stat()
    assert [r.col_name for r in manager.ws.col_view_stat_list] == list(manager.ws.df.columns)
    assert any(
        "x" in (n if isinstance(n, tuple) else (n,)) for n in [r.col_name for r in manager.ws.col_view_stat_list]
    )


def test_a_refresh_of_twenty_thousand_columns_takes_no_scan_of_every_pair():
    # About 30 ms linearly; the scans of every record for every column took over 20 s at this width, so a bound
    # far above the linear time holds on a loaded machine and still finds a quadratic pass.
    width = 20_000
    manager = WorksheetManager()
    manager.ws.df = pd.DataFrame(np.zeros((1, width)), columns=[f"c{i}" for i in range(width)])
    manager.reset_col_view_stat_list()
    for record in manager.ws.col_view_stat_list:  # the user's view order: the frame's reversed
        record.view_index = width - 1 - record.view_index
    start = time.perf_counter()
    manager.refresh_col_view_stat()
    assert time.perf_counter() - start < 2.0
    assert [r.view_index for r in manager.ws.col_view_stat_list] == list(range(width - 1, -1, -1))
