"""Recording stand-in for cudf (no GPU here)."""

from _rapids_frames import make

calls, Series, DataFrame, to_numeric, to_datetime = make("cudf")
from pandas import RangeIndex  # noqa: E402  (cudf has its own, with pandas' behaviour)
