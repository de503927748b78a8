"""Saves killed at random moments: a child interpreter saves in a loop and is killed with SIGKILL, again and again,
and the temporary files the killed saves left beside their target are counted."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import child_processes


def leftovers(folder, name):
    """The temporary files of target `name` in `folder` (".<name>.<random part>.tmp")."""
    return sorted(n for n in os.listdir(folder) if n.startswith(f".{name}.") and n.endswith(".tmp"))


def kill_saves(code, cwd, env=None, kills=50, seed=0, most=0.08, after_kill=None):
    """Runs `code` (which prints "ready" before it saves in a loop) `kills` times, each killed after a random
    pause of up to `most` seconds; `after_kill()` (when given) runs after each kill."""
    rng = random.Random(seed)
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("NVX_")}
    child_env.update(env or {})
    for _ in range(kills):
        proc = child_processes.popen(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=child_env,
            cwd=str(cwd),
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.0, most))
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=30)
            proc.stdout.close()
        assert proc.returncode == -signal.SIGKILL
        if after_kill is not None:
            after_kill()
