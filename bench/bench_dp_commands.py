"""Data-preparation command lines: reading a long run of indented continuation lines, against Python joining and
splitting the same text itself (str.join + str.splitlines, the least any reader must do). A reader that
concatenated line by line would show its ratio growing with the run's length; a linear one keeps it flat.
Run: .venv/bin/python bench/bench_dp_commands.py
"""
from norvanecore.sheet_hub import WorksheetManager
from timing import best_of


def content(lines):
    return "Filter(col[a] > 0\n" + "  or col[a] < 0\n" * lines + "  )"


def python_floor(text):
    "".join(part.strip() for part in text.splitlines()).splitlines()


def main():
    print(f"{'continuation lines':>20} {'process_dp_commands':>20} {'Python join+split':>18} {'ratio':>7}")
    for lines in (25_000, 100_000, 400_000):
        text = content(lines)
        ours = best_of(lambda: WorksheetManager.process_dp_commands(text), repeat=3)
        floor = best_of(lambda: python_floor(text), repeat=3)
        print(f"{lines:>20,} {ours * 1e3:>17.1f} ms {floor * 1e3:>15.1f} ms {ours / floor:>7.2f}")


if __name__ == "__main__":
    main()
