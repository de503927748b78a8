"""Import time of the package beyond `import pandas`, each measurement in a fresh interpreter.

Rows:
- all modules: every compiled module and every stand-in of an outside module, imported one after the other
  after `import pandas` (wall time of the imports alone); goal <= 0.3 s.
- own modules: the same run under `-X importtime`, summing the self time of the package's compiled modules
  (their initialisation: class statements, bindings), leaving out the stand-ins and every outside package they
  load; goal <= 0.1 s.
- each module alone after `import pandas` (wall time); goal <= 0.3 s each (the whole is the bound).
- each stand-in alone, and the first use of its records (building the pydantic models it holds).
Then the outside packages (not the standard library) that importing every module loads beyond pandas.
Rounds alternate over all measurements; each row prints the median and the worst.
Run: .venv/bin/python bench/bench_imports.py [rounds] [--no-each]
"""

import importlib.machinery
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import norvanecore

PACKAGE_DIR = Path(norvanecore.__file__).parent
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
COMPILED = sorted(p.name[: -len(SUFFIX)] for p in PACKAGE_DIR.glob("*" + SUFFIX) if not p.name.startswith("lib"))
STAND_INS = sorted(p.stem for p in PACKAGE_DIR.glob("*.py") if p.stem != "__init__")

# The first use of each stand-in's records: what a caller's first call builds.
FIRST_USE = {
    "api_base": "m.ConnConfFactory.create_or_get({'conn_type': 'S3'}).model_dump_json(); "
    "m.EngConfFactory.create_or_get('PANDAS')",
    "api_def": "m.PingRequest().model_dump_json(); m.FileStatus(file_path='a', file_size=1, file_epoch=1.0)",
    "api_k8s": "m.K8sConfig()",
    "conf_model": "m.PresetConnectionConfigurations().to_base64_str()",
}

CHILD = r"""
import json, sys, time
import pandas
before = set(sys.modules)
names = sys.argv[1].split(",")
start = time.perf_counter()
for name in names:
    __import__("norvanecore." + name)
imported = time.perf_counter() - start
first_use = None
if len(sys.argv) > 2:
    m = sys.modules["norvanecore." + names[0]]
    start = time.perf_counter()
    exec(sys.argv[2], {"m": m})
    first_use = time.perf_counter() - start
outside = sorted({k.split(".")[0] for k in set(sys.modules) - before}
                 - set(sys.stdlib_module_names) - {"norvanecore", "_distutils_hack"})
print(json.dumps({"imported": imported, "first_use": first_use, "outside": outside}))
"""


def child_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NVX_", "AIRFLOW_"))}
    env["HOME"] = home
    env["OPENBLAS_NUM_THREADS"] = "1"
    # Bytecode is written (by the warm-up run), as an installed package has it: a snapshot copied without its
    # files' times would otherwise compile the stand-ins' sources at every import.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_DIR.parent), env.get("PYTHONPATH", "")])
    return env


def run(names, home, first_use=None, importtime=False):
    argv = [sys.executable] + (["-X", "importtime"] if importtime else []) + ["-c", CHILD, ",".join(names)]
    if first_use:
        argv.append(first_use)
    proc = subprocess.run(argv, env=child_env(home), cwd=home, capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        raise SystemExit(f"importing {names}: exit {proc.returncode}\n{proc.stderr}")
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    if importtime:
        result["own"] = own_self_time(proc.stderr)
    return result


def own_self_time(report):
    """Seconds of self time the package's compiled modules (and the package itself) took under -X importtime."""
    own = set(COMPILED) | {""}
    total = 0
    for line in report.splitlines():
        if not line.startswith("import time:") or "|" not in line:
            continue
        self_us, _, name = line[len("import time:") :].split("|")
        name = name.strip()
        if name == "norvanecore" or (name.startswith("norvanecore.") and name[len("norvanecore.") :] in own):
            total += int(self_us)
    return total / 1e6


def row(label, values, goal=None, unit=1e3, suffix="ms"):
    med, worst = statistics.median(values), max(values)
    verdict = "" if goal is None else ("  meets" if med <= goal else "  ABOVE") + f" goal <= {goal * unit:.0f} {suffix}"
    print(f"{label:<34} {med * unit:>8.1f} {worst * unit:>8.1f}{verdict}")


def main(rounds, each):
    plans = [("all", COMPILED + STAND_INS, None, False), ("own", COMPILED + STAND_INS, None, True)]
    if each:
        plans += [("alone:" + m, [m], None, False) for m in COMPILED]
    plans += [("stand-in:" + m, [m], FIRST_USE.get(m), False) for m in STAND_INS]
    results = {label: [] for label, *_ in plans}
    outside = set()
    with tempfile.TemporaryDirectory() as home:
        run(COMPILED + STAND_INS, home)  # warm the file cache and write the stand-ins' bytecode
        for r in range(rounds):
            for label, names, first_use, importtime in plans if r % 2 == 0 else plans[::-1]:
                result = run(names, home, first_use, importtime)
                results[label].append(result)
                if label == "all":
                    outside |= set(result["outside"])
    print(
        f"import time beyond `import pandas`, fresh interpreters, {rounds} alternating rounds"
        f" (load average {' '.join(f'{x:.1f}' for x in os.getloadavg())})"
    )
    print(f"{'':<34} {'median':>8} {'worst':>8}  (ms)")
    row("all modules", [x["imported"] for x in results["all"]], 0.3)
    row("own modules (self time)", [x["own"] for x in results["own"]], 0.1)
    if each:
        alone = sorted(COMPILED, key=lambda m: -statistics.median(x["imported"] for x in results["alone:" + m]))
        for m in alone:
            row("  " + m, [x["imported"] for x in results["alone:" + m]], 0.3)
    for m in STAND_INS:
        got = results["stand-in:" + m]
        row("  stand-in " + m, [x["imported"] for x in got])
        if FIRST_USE.get(m):
            row("    first use of its records", [x["first_use"] for x in got])
    print("outside packages loaded by importing every module:", ", ".join(sorted(outside)) or "none")


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    main(int(args[0]) if args else 5, "--no-each" not in sys.argv)
