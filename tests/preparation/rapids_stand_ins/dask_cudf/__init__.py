"""Recording stand-in for dask_cudf (no GPU here)."""

from _rapids_frames import make

calls, Series, DataFrame, to_numeric, to_datetime = make("dask_cudf")
