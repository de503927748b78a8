"""How the compiled modules load: what they take from other modules, and what a failure looks like."""

import pytest


def test_missing_imported_name_fails_the_load_as_a_from_import(run_python):
    run = run_python("""
        import norvanecore.api_def as api_def
        del api_def.ModelConfig
        try:
            import norvanecore.steps
        except ImportError as e:
            print(type(e).__name__, e.name, str(e).split(" (")[0])
    """).check()
    assert (
        run.stdout.strip()
        == "ImportError norvanecore.api_def cannot import name 'ModelConfig' from 'norvanecore.api_def'"
    )


def test_classes_outlive_their_module(run_python):
    run = run_python("""
        import gc, sys
        import norvanecore
        from norvanecore import log_hub
        hub = log_hub.LogHub
        del sys.modules["norvanecore.log_hub"], norvanecore.log_hub, log_hub
        gc.collect()
        print(hub.get_default_log_level(), len(hub.generate_log_conf_dict(None, None, None, None, "")["loggers"]))
    """).check()
    assert run.stdout.split() == ["INFO", "16"]


_IMPORT_EVERY_MODULE = """
    import importlib, importlib.machinery, os, norvanecore
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    names = sorted(f[:-len(suffix)] for f in os.listdir(norvanecore.__path__[0]) if f.endswith(suffix))
    for name in names:
        importlib.import_module("norvanecore." + name)
    print(*names)
"""


# "\udcff" is the byte 0xff, which is not UTF-8, as os gives it (surrogate escape).
@pytest.mark.parametrize(
    "variable", ["HOME", "NVX_LOG_LEVEL", "NVX_MODULES_LOG_LEVEL", "NVX_DISABLE_FILE_LOGGING", "NVX_INTERACTIVE"]
)
def test_every_module_imports_under_values_that_are_not_utf8(run_python, tmp_path, variable):
    home = None
    if variable == "HOME":
        home = tmp_path / "h\udcff"
        home.mkdir()
    run = run_python(_IMPORT_EVERY_MODULE, env={} if home else {variable: "x\udcff"}, home=home).check()
    assert {"log_hub", "core_spec", "core_settings", "wrangle2"} <= set(run.stdout.split())


# Formulas are evaluated with empty built-ins: imports made from C++ must not need the caller's __import__.
@pytest.mark.parametrize(
    "expression, expected",
    [
        ("W.nvx_abs_fast(None, 2, [1, -2]).tolist()", [1, 2]),  # numpy imported at call time
        ("W.nvx_abs_fast(None, 2, pd.Series([-1.5, 2.0])).tolist()", [1.5, 2.0]),
        ("W.get_pdx(None) is pd", True),
        ("H.get_default_log_level()", "INFO"),  # os.path, a dotted name
    ],
)
def test_imports_from_cpp_work_under_empty_builtins(expression, expected):
    import pandas as pd
    from norvanecore.log_hub import LogHub
    from norvanecore.wrangle2 import WrangleC2

    assert eval(expression, {"__builtins__": {}}, {"W": WrangleC2, "H": LogHub, "pd": pd}) == expected


def test_imports_from_cpp_use_the_module_now_in_sys_modules(run_python):
    # A column whose type names cupy makes the twin use the array module "cupy": a stand-in here.
    run = run_python("""
        import sys, types
        from norvanecore.wrangle2 import WrangleC2 as W
        fake = types.ModuleType("cupy")
        fake.absolute = lambda col: "stand-in absolute"
        sys.modules["cupy"] = fake
        Col = type("Col", (), {"__module__": "cupy.fake"})
        print(eval("W.nvx_abs_fast(None, 1, col)", {"__builtins__": {}}, {"W": W, "col": Col()}))
    """).check()
    assert run.stdout.strip() == "stand-in absolute"
