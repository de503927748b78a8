"""The batched -O checks (`optimized_checks`) end as the fresh interpreter `run_python` starts for one check: the
same exit status, output and messages, the interpreter's own ending included."""

import pytest

OPTIMIZED_CHECKS = {
    # an exit status set while the interpreter ends
    "atexit status": """
        import atexit, os
        atexit.register(os._exit, 7)
    """,
    # output written after the code has run: a thread the interpreter waits for, an atexit handler
    "late output": """
        import atexit, threading, time
        atexit.register(print, "at exit")
        threading.Thread(target=lambda: (time.sleep(0.2), print("thread done", flush=True))).start()
        print("main done")
    """,
    "exit message": """
        raise SystemExit("stopped here")
    """,
    "preloaded module": """
        import norvanecore.core_spec
        print(__debug__)
    """,
}


@pytest.mark.parametrize("case", OPTIMIZED_CHECKS)
def test_a_batched_check_ends_as_its_own_interpreter_does(optimized_checks, run_python, case):
    batched, alone = optimized_checks[case], run_python(OPTIMIZED_CHECKS[case], flags=("-O",))
    assert (batched.returncode, batched.stdout, batched.stderr) == (alone.returncode, alone.stdout, alone.stderr)
