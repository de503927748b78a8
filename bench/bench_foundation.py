"""Foundation benchmarks: the JSON log formatter and OPResult's JSON form, each
against the same operation written in plain Python. Run: .venv/bin/python bench/bench_foundation.py
"""

import datetime
import json
import logging
import statistics
import time

from norvanecore.core_spec import OPResult
from norvanecore.log_hub import JsonFormatter


class PyJsonFormatter(logging.Formatter):
    def format(self, record):
        d = {
            "time": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f"),
            "level": record.levelname,
            "name": record.name,
            "message": record.getMessage(),
        }
        if record.exc_info:
            d["message"] += "\n" + self.formatException(record.exc_info)
        return json.dumps(d)


class PyResult:
    def __init__(self, status=None, msg=None, details=None, error_code=None, process_uuid=None, user_error=False):
        self.process_uuid, self.user_error, self.status = process_uuid, user_error, status or "unknown"
        self.msg, self.details, self.error_code = msg, details, error_code

    def to_json(self):
        return json.dumps(
            {
                "process_uuid": self.process_uuid,
                "user_error": self.user_error,
                "status": self.status,
                "msg": self.msg,
                "details": self.details,
                "error_code": self.error_code,
            }
        )

    @staticmethod
    def from_json(text):
        return PyResult(**json.loads(text))


def timed(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return time.perf_counter() - start


def compare(label, ours, theirs, n):
    a, b = timed(ours, n), timed(theirs, n)
    print(f"{label:<40} norvanecore {a:7.3f} s   plain Python {b:7.3f} s   speed-up x{b / a:5.2f}")


def alternating(ours, theirs, n, rounds):
    """Seconds per call of each, in rounds that alternate between them (ours first, then theirs)."""
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours, n) / n)
        b.append(timed(theirs, n) / n)
    return a, b


def compare_rounds(label, ours, theirs, n=200, rounds=41):
    a, b = alternating(ours, theirs, n, rounds)
    ratios = sorted(y / x for x, y in zip(a, b))
    print(
        f"{label:<44} norvanecore {statistics.median(a) * 1e6:8.1f} us   json module "
        f"{statistics.median(b) * 1e6:8.1f} us   x{statistics.median(ratios):5.2f} median, x{ratios[0]:5.2f} worst"
    )


NON_ASCII_WORDS = "Größe der Datei überschritten — 文件过大; "


def non_ascii_rows():
    """10 KB of text mixing ASCII, Latin-1 and CJK characters, as messages in a user's language hold."""
    text = (NON_ASCII_WORDS * (10240 // len(NON_ASCII_WORDS) + 1))[:10240]
    r = OPResult(status="error", msg=text, details=text)
    p = PyResult(status="error", msg=text, details=text)
    assert r.to_json() == p.to_json()
    compare_rounds("OPResult.to_json, non-ASCII 10 KB", r.to_json, p.to_json)
    doc = r.to_json()
    compare_rounds(
        "OPResult.from_json, non-ASCII 10 KB", lambda: OPResult.from_json(doc), lambda: PyResult.from_json(doc)
    )
    record = logging.LogRecord("norvane.core", logging.INFO, __file__, 1, text, None, None)
    ours, theirs = JsonFormatter(), PyJsonFormatter()
    compare_rounds("JsonFormatter.format, non-ASCII 10 KB", lambda: ours.format(record), lambda: theirs.format(record))


def payload_rows():
    """OPResult.from_json on documents of every kind a worker's reply carries in its details, against json.loads
    and the same record: ASCII records, non-ASCII text, numbers, one long string with escapes, many keys."""
    payloads = {
        "ASCII records": [
            {"id": i, "name": f"item{i}", "price": i * 1.5, "ok": True, "tags": ["a", "b"]} for i in range(2000)
        ],
        "non-ASCII records": [{"name": f"Gr\u00f6\u00dfe {i} \u6587\u4ef6", "v": i} for i in range(2000)],
        "numbers": [[i, i * 0.5, -i] for i in range(5000)],
        "long escaped string": 'line\n\t"q" ' * 20000,
        "key-heavy records": [{f"k{j}": j for j in range(30)} for _ in range(300)],
    }
    for name, details in payloads.items():
        doc = json.dumps({"status": "error", "msg": "m", "details": details}, ensure_ascii=name != "non-ASCII records")
        compare_rounds(
            f"OPResult.from_json, {name}",
            lambda: OPResult.from_json(doc),
            lambda: PyResult.from_json(doc),
            n=5,
            rounds=21,
        )


def main():
    records = [
        logging.LogRecord("norvane.core", logging.INFO, __file__, 1, "row %d of %s \u00e9", (i, "table"), None)
        for i in range(100_000)
    ]
    ours, theirs = JsonFormatter(), PyJsonFormatter()
    it = iter(records * 2)
    compare(
        "JsonFormatter.format, 100k records", lambda: ours.format(next(it)), lambda: theirs.format(next(it)), 100_000
    )

    r = OPResult(status="error", msg="Could not load the file", details="FileNotFoundError occurred: x.csv")
    p = PyResult(status="error", msg=r.msg, details=r.details)
    compare("OPResult.to_json, 100k", r.to_json, p.to_json, 100_000)
    text = r.to_json()
    compare("OPResult.from_json, 100k", lambda: OPResult.from_json(text), lambda: PyResult.from_json(text), 100_000)
    non_ascii_rows()
    payload_rows()


if __name__ == "__main__":
    main()
