"""The child interpreter of the end-to-end test of a local page-app test run: `python app_test_run_child.py
<app folder>` on a machine marked as a worker.

It checks the command line the test run hands to the system shell against the fixed one, then starts it with the
running interpreter in place of the worker's DivEzarur interpreter and with the page server listening on
127.0.0.1 only. It prints "CHILD <pid>" once the page server's process is started, every record of the apps logger
as "LOG <level> <message>", and "RETURNED <value>" when the test run returns."""

import logging
import os
import shlex
import subprocess
import sys

DIVEZARUR = "/home/ubuntu/.venv/norvane_divezarur/bin/python3"
FLAGS = (
    " --browser.gatherUsageStats false --server.headless true --server.runOnSave true"
    " --server.address 0.0.0.0 --server.port 8501"
)


def main(app_dir):
    expected = DIVEZARUR + " -m streamlit run " + shlex.quote(os.path.join(app_dir, "main.py")) + FLAGS
    real_popen, real_exists = subprocess.Popen, os.path.exists

    def exists(path):
        return path == DIVEZARUR or real_exists(path)

    def popen(command, **kwargs):
        assert command == expected, command
        assert kwargs == {"shell": True, "cwd": app_dir, "start_new_session": True}, kwargs
        command = command.replace(DIVEZARUR, shlex.quote(sys.executable), 1)
        command = command.replace("--server.address 0.0.0.0", "--server.address 127.0.0.1")
        child = real_popen(command, **kwargs)
        print("CHILD", child.pid, flush=True)
        return child

    os.path.exists = exists
    subprocess.Popen = popen
    from norvanecore.app_assist import apps

    logger = logging.getLogger("norvane.core.apps")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("LOG %(levelname)s %(message)s"))
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    result = apps.test_app(app_dir)
    print("RETURNED", result, flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
