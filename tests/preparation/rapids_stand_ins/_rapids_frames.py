"""Pandas-backed frames under the class names of cuDF and dask-cuDF, with the
calls only those libraries have. Every call of theirs that the step engine
makes differently from pandas is recorded in `calls`."""

import pandas as pd


def make(module_name):
    calls = []

    class Series(pd.Series):
        @property
        def _constructor(self):
            return Series

        @property
        def _constructor_expanddim(self):
            return DataFrame

        def unique(self):
            return Series(super().unique())

        def to_pandas(self):
            calls.append(("to_pandas",))
            return pd.Series(self.to_numpy(), index=self.index, name=self.name)

        def astype(self, dtype, **kwargs):
            calls.append(("astype", dtype, kwargs))
            # cudf's copy keyword is its own: pandas 3 deprecates its namesake (its copies are lazy).
            return super().astype(dtype, **{k: v for k, v in kwargs.items() if k != "copy"})

        def __iter__(self):
            raise TypeError("Series object is not iterable")

    class DataFrame(pd.DataFrame):
        @property
        def _constructor(self):
            return DataFrame

        @property
        def _constructor_sliced(self):
            return Series

        def one_hot_encoding(self, column, prefix, cats):
            values = list(cats.to_pandas())
            calls.append(("one_hot_encoding", column, prefix, values))
            out = self.copy()
            for value in values:
                out[f"{prefix}_{value}"] = (self[column].to_numpy() == value).astype("uint8")
            return out

        def to_csv(self, path, single_file=None, **kwargs):
            calls.append(("to_csv", single_file))
            return super().to_csv(path, **kwargs)

    for cls in (Series, DataFrame):
        cls.__module__ = module_name

    def to_numeric(column, **kwargs):
        return Series(pd.to_numeric(column, **kwargs))

    def to_datetime(column, **kwargs):
        return Series(pd.to_datetime(column, **kwargs))

    return calls, Series, DataFrame, to_numeric, to_datetime
