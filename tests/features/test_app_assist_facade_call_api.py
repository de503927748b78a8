"""apps.call_api: an API module's `run` called in process with the keywords request (always None), payload (as
given) and is_admin; an asynchronous `run` run to completion in an event loop of its own; the warnings for a
payload that is not the declared model and for a module outside "apis."; the failures that reach the caller."""

import asyncio
import gc
import pathlib
import sys

import pytest

from log_capture import lines, logger_fixture
from norvanecore.app_assist import APIFuncAnalyzer, apps

MODULES = pathlib.Path(__file__).parent / "api_modules"
NOT_UNDER_APIS = ("WARNING", "Your API module is not under 'apis', it might not work as expected after deployment.")


@pytest.fixture
def load_api(import_file):
    """load_api(file, name): the API module tests/features/api_modules/<file>.py imported under the module name
    `name` (so its __name__ is that name); it leaves sys.modules after the test."""
    return lambda file, name: import_file(name, MODULES / f"{file}.py")


APPS = "norvane.core.apps"
apps_logs = logger_fixture(APPS)


def facade_lines(logs):
    """The facade's own records (the analyser's lines, on the same logger, left out)."""
    return [line for line in lines(logs, APPS) if not line[1].startswith("Api function has")]


@pytest.mark.parametrize(
    "name, warned",
    [
        ("apis.echo", False),
        ("apis.tools.echo", False),
        ("echo", True),
        ("apis", True),  # the package itself, not a module under it
        ("my_apis.echo", True),
        ("APIS.echo", True),
        ("apis.caf\udcff", False),  # a name holding a byte that is not UTF-8 stays as it is
        ("caf\udcff", True),
    ],
)
def test_a_module_outside_apis_is_warned_about_and_still_called(load_api, apps_logs, name, warned):
    module = load_api("echo", name)
    payload = {"q": 1}
    result = apps.call_api(module, payload)
    assert result == {"request": None, "payload": payload, "is_admin": False} and result["payload"] is payload
    expected = [("DEBUG", f"Calling API {name}.run()")] + ([NOT_UNDER_APIS] if warned else [])
    assert facade_lines(apps_logs) == expected


def test_a_module_of_a_real_apis_package_is_not_warned_about(tmp_path, monkeypatch, apps_logs):
    package = tmp_path / "apis"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "echo.py").write_text((MODULES / "echo.py").read_text())
    monkeypatch.syspath_prepend(str(tmp_path))
    try:
        import apis.echo

        assert apps.call_api(apis.echo, "text", is_admin=True) == {"request": None, "payload": "text", "is_admin": True}
    finally:
        for name in ("apis.echo", "apis"):
            sys.modules.pop(name, None)
    assert facade_lines(apps_logs) == [("DEBUG", "Calling API apis.echo.run()")]


@pytest.mark.parametrize("is_admin", [False, True, "given as it is"])
def test_an_asynchronous_run_is_run_to_its_end_in_a_loop_of_its_own(load_api, apps_logs, is_admin):
    module = load_api("answer", "apis.answer")
    result = apps.call_api(module, None, is_admin)
    assert result["answer"] == 42 and result["is_admin"] is is_admin
    assert result["loop"].is_closed()  # asyncio.run's loop, closed on the way out
    assert facade_lines(apps_logs) == [("DEBUG", "Calling async API apis.answer.run()")]


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_an_asynchronous_run_inside_a_running_loop_is_the_interpreters_error(load_api):
    module = load_api("answer", "apis.answer")

    async def inside():
        return apps.call_api(module, None)

    with pytest.raises(RuntimeError, match="cannot be called from a running event loop") as raised:
        asyncio.run(inside())
    del raised
    gc.collect()  # the coroutine left unawaited goes (and warns) within the test


def test_a_payload_that_is_not_the_declared_model_is_warned_about_and_passed_unchanged(load_api, apps_logs):
    module = load_api("orders", "apis.orders")
    payload = {"item": "pen"}
    assert apps.call_api(module, payload) is payload
    assert facade_lines(apps_logs) == [
        (
            "WARNING",
            "Invalid argument: payload of run() function expects a child class of pydantic BaseModel, but "
            "got <class 'dict'>",
        ),
        ("DEBUG", "Calling API apis.orders.run()"),
    ]


def test_a_model_payload_is_passed_without_a_warning(load_api, apps_logs):
    module = load_api("orders", "orders")
    order = module.Order(item="pen", count=2)
    assert apps.call_api(module, order) is order
    assert facade_lines(apps_logs) == [("DEBUG", "Calling API orders.run()"), NOT_UNDER_APIS]


def test_without_a_declared_model_any_payload_is_taken_silently(load_api, apps_logs):
    module = load_api("echo", "apis.echo")
    apps.call_api(module, [1, 2])
    assert [level for level, _ in facade_lines(apps_logs)] == ["DEBUG"]


@pytest.mark.parametrize(
    "file, error, message",
    [
        ("strict", TypeError, "unexpected keyword argument 'request'"),
        ("failing", None, None),
    ],
)
def test_what_run_raises_reaches_the_caller(load_api, file, error, message):
    module = load_api(file, f"apis.{file}")
    error = error or module.Refused
    with pytest.raises(error, match=message) as raised:
        apps.call_api(module, {"q": 1})
    if file == "failing":
        assert raised.value.args == ({"q": 1},)


def test_a_module_without_run_is_the_analysers_error_and_nothing_is_logged(apps_logs):
    import types

    with pytest.raises(ValueError, match="^API module does not contain a function named 'run'$"):
        apps.call_api(types.ModuleType("apis.empty"), {})
    assert facade_lines(apps_logs) == []


def test_the_analysis_comes_from_the_class_at_call_time(load_api, monkeypatch):
    # A sync definition analysed as asynchronous: the call's result is handed to asyncio.run.
    module = load_api("echo", "apis.echo")
    meta = type("Meta", (), {"is_async": True, "payload_pydantic_type": None})()
    monkeypatch.setattr(APIFuncAnalyzer, "analyze_module", staticmethod(lambda m: meta))
    with pytest.raises(ValueError, match="a coroutine was expected"):
        apps.call_api(module, {})
