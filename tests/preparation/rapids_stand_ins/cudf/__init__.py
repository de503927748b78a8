"""Recording stand-in for cudf (no GPU here)."""
from _rapids_frames import make

calls, Series, DataFrame, to_numeric, to_datetime = make("cudf")
