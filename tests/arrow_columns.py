"""Arrow text columns as the tests need them where pyarrow's own constructors would refuse or pad them."""

import numpy as np
import pandas as pd
import pyarrow as pa


def from_buffers(entries, valid=None):
    """A string column over exactly these bytes, in buffers pyarrow did not allocate (no padding after the
    last entry) and did not check for UTF-8; `valid` marks the present entries (all when None)."""
    offsets = np.cumsum([0] + [len(e) for e in entries]).astype(np.int32)
    bits = None
    if valid is not None:
        bits = pa.py_buffer(np.packbits(np.array(valid, dtype=bool), bitorder="little").tobytes())
    array = pa.Array.from_buffers(
        pa.string(), len(entries), [bits, pa.py_buffer(offsets.tobytes()), pa.py_buffer(b"".join(entries))]
    )
    return pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array([array])))
