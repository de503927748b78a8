"""Data-preparation command lines: reading a long run of indented continuation lines, against Python joining and
splitting the same text itself (str.join + str.splitlines, the least any reader must do). A reader that
concatenated line by line would show its ratio growing with the run's length; a linear one keeps it flat.
Rounds alternate ours and the floor; each row prints the median and the worst of the per-round ratios
(floor time / ours: above 1 is faster than the floor).
Run: .venv/bin/python bench/bench_dp_commands.py [rounds]
"""

import statistics
import sys
import time

from norvanecore.sheet_hub import WorksheetManager


def content(lines):
    return "Filter(col[a] > 0\n" + "  or col[a] < 0\n" * lines + "  )"


def python_floor(text):
    "".join(part.strip() for part in text.splitlines()).splitlines()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main(rounds):
    print(
        f"{'continuation lines':>20} {'process_dp_commands':>20} {'Python join+split':>18} "
        f"{'median':>7} {'worst':>7}   (floor / ours, {rounds} alternating rounds)"
    )
    for lines in (25_000, 100_000, 400_000):
        text = content(lines)
        ours, floor = [], []
        for _ in range(rounds):
            ours.append(timed(lambda: WorksheetManager.process_dp_commands(text)))
            floor.append(timed(lambda: python_floor(text)))
        ratios = [f / o for o, f in zip(ours, floor)]
        print(
            f"{lines:>20,} {statistics.median(ours) * 1e3:>17.1f} ms {statistics.median(floor) * 1e3:>15.1f} ms "
            f"{statistics.median(ratios):>7.2f} {min(ratios):>7.2f}"
        )


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 15)
