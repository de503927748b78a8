"""Writers in processes of their own saving one target at the same moments, round after round: each child defines
`save(writer, round)`, waits for a common start and reports the failures of its saves."""

import json
import os
import subprocess
import sys
import textwrap
import time

import child_processes

_CHILD = """
import json, os, sys, time
writer, rounds, start = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
{code}
print("ready", flush=True)
while not os.path.exists(start):
    time.sleep(0.001)
failures = []
for i in range(rounds):
    try:
        save(writer, i)
    except Exception as e:
        failures.append("%d: %s: %s" % (i, type(e).__name__, e))
print(json.dumps(failures), flush=True)
"""


def race(code, cwd, rounds=100, writers=2, env=None, timeout=180):
    """Runs `writers` children of `code` together; gives each writer's list of failed saves."""
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("NVX_")}
    child_env.update(env or {})
    start = os.path.join(str(cwd), ".race-start")
    script = _CHILD.format(code=textwrap.dedent(code))
    procs = [
        child_processes.popen(
            [sys.executable, "-c", script, str(w), str(rounds), start],
            cwd=str(cwd),
            env=child_env,
            stdout=subprocess.PIPE,
            text=True,
        )
        for w in range(writers)
    ]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        with open(start, "w"):
            pass
        deadline = time.monotonic() + timeout
        out = []
        for p in procs:
            line = p.stdout.readline()
            p.wait(timeout=max(1.0, deadline - time.monotonic()))
            out.append(json.loads(line))
        return out
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
        if os.path.exists(start):
            os.remove(start)
