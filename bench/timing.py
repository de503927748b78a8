"""The benchmarks' clock: the best of a few runs, the least disturbed by other work on the machine."""

import time


def best_of(fn, repeat=7):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
