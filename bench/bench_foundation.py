"""Foundation benchmarks: the JSON log formatter and OPResult's JSON form, each
against the same operation written in plain Python. Run: .venv/bin/python bench/bench_foundation.py
"""
import datetime
import json
import logging
import time

from norvanecore.core_spec import OPResult
from norvanecore.log_hub import JsonFormatter


class PyJsonFormatter(logging.Formatter):
    def format(self, record):
        d = {"time": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f"),
             "level": record.levelname, "name": record.name, "message": record.getMessage()}
        if record.exc_info:
            d["message"] += "\n" + self.formatException(record.exc_info)
        return json.dumps(d)


class PyResult:
    def __init__(self, status=None, msg=None, details=None, error_code=None, process_uuid=None, user_error=False):
        self.process_uuid, self.user_error, self.status = process_uuid, user_error, status or "unknown"
        self.msg, self.details, self.error_code = msg, details, error_code

    def to_json(self):
        return json.dumps({"process_uuid": self.process_uuid, "user_error": self.user_error, "status": self.status,
                           "msg": self.msg, "details": self.details, "error_code": self.error_code})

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


def main():
    records = [logging.LogRecord("norvane.core", logging.INFO, __file__, 1, "row %d of %s \u00e9", (i, "table"), None)
               for i in range(100_000)]
    ours, theirs = JsonFormatter(), PyJsonFormatter()
    it = iter(records * 2)
    compare("JsonFormatter.format, 100k records", lambda: ours.format(next(it)), lambda: theirs.format(next(it)),
            100_000)

    r = OPResult(status="error", msg="Could not load the file", details="FileNotFoundError occurred: x.csv")
    p = PyResult(status="error", msg=r.msg, details=r.details)
    compare("OPResult.to_json, 100k", r.to_json, p.to_json, 100_000)
    text = r.to_json()
    compare("OPResult.from_json, 100k", lambda: OPResult.from_json(text), lambda: PyResult.from_json(text), 100_000)


if __name__ == "__main__":
    main()
