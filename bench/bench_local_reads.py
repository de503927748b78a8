"""Local reads benchmark: the read statistics and the TOP, BOTTOM and RANDOM loads of a 1 GiB CSV
(generated into a temporary folder), each against one full read_csv of the file; ratios above 1 mean faster.
Run: .venv/bin/python bench/bench_local_reads.py [size in GiB, default 1]
"""

import os
import sys
import tempfile
import time
import types

import numpy as np
import pandas as pd

from norvanecore import local_dataset as ld
from timing import best_of

GiB = 1 << 30


def write_csv(path, size):
    rng = np.random.default_rng(5)
    rows = 50_000
    frame = pd.DataFrame(
        {
            "id": np.arange(rows),
            "x": rng.normal(size=rows),
            "n": rng.integers(0, 10**6, rows),
            "name": rng.choice(["alpha", "beta", "gamma", "delta"], rows),
        }
    )
    header, body = frame.to_csv(index=False).split("\n", 1)
    block = body.encode()
    with open(path, "wb") as f:
        f.write(header.encode() + b"\n")
        written = len(header) + 1
        while written + len(block) <= size:
            f.write(block)
            written += len(block)


def main():
    size = int(float(sys.argv[1]) * GiB) if len(sys.argv) > 1 else GiB
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "big.csv")
        start = time.perf_counter()
        write_csv(path, size)
        print(f"file: {os.path.getsize(path) / GiB:.2f} GiB, written in {time.perf_counter() - start:.1f} s")

        full = best_of(lambda: pd.read_csv(path), repeat=1)
        print(f"full read_csv: {full:.2f} s")
        dataset = ld.LocalDataset()
        stats = dataset.get_file_read_stats(path)
        print(f"estimated rows: {stats.estimated_rows}")
        cases = {"read statistics": lambda: dataset.get_file_read_stats(path)}
        for method in ("TOP", "BOTTOM", "RANDOM"):
            settings = types.SimpleNamespace(sampling_method=method, sample_size_worker=10_000, sample_size_app=None)
            cases[f"{method} 10,000 rows"] = lambda s=settings: dataset.load_csv(path, s, "utf-8", stats.estimated_rows)
        for label, fn in cases.items():
            took = best_of(fn, repeat=5)
            print(f"{label:>20}: {took * 1000:9.1f} ms  {full / took:8.0f}x")


if __name__ == "__main__":
    main()
