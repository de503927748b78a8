"""The apps facade: its members and their interface, the refused construction, the page functions it shares with
StHelper, and deployment and app session tokens handed to the current region with exactly the named values, by
keyword (a recording region stands in for the region)."""

import inspect

import pytest

from norvanecore import app_assist
from norvanecore.app_assist import StHelper, apps


class RecordingRegion:
    """A region that records the operations called on it and answers with `result` (or raises `error`)."""

    def __init__(self, result=("ui", "api"), error=None):
        self.calls, self.result, self.error = [], result, error

    def _call(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        if self.error:
            raise self.error
        return self.result

    def deploy_app(self, *args, **kwargs):
        return self._call("deploy_app", args, kwargs)

    def get_app_api_session_token(self, *args, **kwargs):
        return self._call("get_app_api_session_token", args, kwargs)


@pytest.fixture
def current(regions_of):
    """current(region_or_error): the facade's `regions` answers current_region() with that region (None for no
    region) or raises the error."""
    return regions_of(app_assist)


# --- the class -------------------------------------------------------------------------------------------------


def test_the_members_come_in_their_order_and_the_page_functions_are_sthelpers():
    from norvanecore.log_hub import Log, get_logger

    members = [n for n in vars(apps) if not n.startswith("__") or n == "__init__"]
    assert members == [
        "logger",
        "secure_page",
        "user_is_admin",
        "__init__",
        "deploy",
        "get_session_token",
        "_find_first_py",
        "test_app",
        "call_api",
    ]
    assert apps.logger is get_logger(Log.APPS)
    assert apps.secure_page is StHelper.secure_page and apps.user_is_admin is StHelper.user_is_admin
    assert apps.__bases__ == (object,) and inspect.getdoc(apps)


@pytest.mark.parametrize(
    "name, signature",
    [
        (
            "deploy",
            "(deployment_setting_key: 'str', prefix: 'str', app_name: 'str', app_dir: 'str | None' = None, "
            "visible_name: 'str | None' = None, description: 'str | None' = None, icon: 'str | None' = None, "
            "*args, **kwargs) -> 'tuple[str, str]'",
        ),
        (
            "get_session_token",
            "(api_url: 'str | None' = None, app_id: 'int | None' = None, for_upload: 'bool' = False, "
            "*args, **kwargs) -> 'str'",
        ),
        ("_find_first_py", "(directory)"),
        ("test_app", "(app_dir: 'str | None' = None, kill_existing_app: 'bool' = True)"),
        ("call_api", "(api_module: 'ModuleType', payload, is_admin: 'bool' = False)"),
    ],
)
def test_each_operation_is_static_with_its_parameters_and_annotation_texts(name, signature):
    assert isinstance(vars(apps)[name], staticmethod)
    assert str(inspect.signature(getattr(apps, name))) == signature


@pytest.mark.parametrize("cls_name", ["apps", "MyApps"])
def test_the_facade_and_its_subclasses_cannot_be_instantiated(cls_name):
    cls = apps if cls_name == "apps" else type(cls_name, (apps,), {})
    with pytest.raises(SystemError) as raised:
        cls()
    assert str(raised.value) == (
        f"{cls_name} class cannot be instantiated. Please call methods directly, e.g. {cls_name}.some_method()"
    )


# The facade's help under -OO and its token check under -O, one child per flag (optimized_checks).
OPTIMIZED_CHECKS = {
    "help under -OO": {
        "code": """
        from norvanecore.app_assist import apps
        print(apps.deploy.__doc__, apps.get_session_token.__doc__)
    """,
        "flags": ("-OO",),
    },
    "empty token": """
        from norvanecore import app_assist

        class Token(str):
            def __bool__(self):
                raise RuntimeError("truth asked")

        class Region:
            def get_app_api_session_token(self, **kwargs):
                return self.token

        class Regions:
            region = Region()

            @staticmethod
            def current_region():
                return Regions.region

        app_assist.regions = Regions
        for token in ("", Token("t")):
            Regions.region.token = token
            print(repr(app_assist.apps.get_session_token(app_id=7)))
    """,
}


def test_the_two_region_operations_carry_their_help_and_lose_it_under_OO(optimized_checks):
    assert "current region" in apps.deploy.__doc__ and "deploy_app" in apps.deploy.__doc__
    assert "session token" in apps.get_session_token.__doc__
    run = optimized_checks["help under -OO"].check()
    assert run.stdout.split() == ["None", "None"]


# --- deploy ----------------------------------------------------------------------------------------------------


def test_deploy_with_the_required_values_sends_the_working_folder(current, tmp_path, monkeypatch):
    region = current(RecordingRegion())
    monkeypatch.chdir(tmp_path)
    assert apps.deploy("set-1", "boards", "sales") is region.result
    assert region.calls == [
        (
            "deploy_app",
            (),
            {
                "deployment_setting_key": "set-1",
                "prefix": "boards",
                "app_name": "sales",
                "app_dir": str(tmp_path),
                "visible_name": None,
                "description": None,
                "icon": None,
            },
        )
    ]


def test_deploy_forwards_the_seven_values_only_and_an_empty_folder_as_given(current):
    region = current(RecordingRegion(result=["any", "pair"]))
    answer = apps.deploy("set-1", "boards", "sales", "", "Sales board", "Numbers", "chart", "extra", 2, unexpected=True)
    assert answer is region.result
    assert region.calls == [
        (
            "deploy_app",
            (),
            {
                "deployment_setting_key": "set-1",
                "prefix": "boards",
                "app_name": "sales",
                "app_dir": "",
                "visible_name": "Sales board",
                "description": "Numbers",
                "icon": "chart",
            },
        )
    ]


def test_deploy_needs_its_three_values(current):
    region = current(RecordingRegion())
    with pytest.raises(TypeError, match="app_name"):
        apps.deploy("set-1", prefix="boards")
    assert region.calls == []


# --- get_session_token -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, sent",
    [
        ((), {}, (None, None, False)),
        ((), {"app_id": 7, "for_upload": True}, (None, 7, True)),
        (("http://site/apps/a/api/v5/",), {}, ("http://site/apps/a/api/v5/", None, False)),
        (("http://site/apps/a/api/v5/", 7, True, "extra"), {"unexpected": 1}, ("http://site/apps/a/api/v5/", 7, True)),
    ],
)
def test_get_session_token_forwards_the_three_values_by_keyword(current, args, kwargs, sent):
    region = current(RecordingRegion(result="app-token"))
    assert apps.get_session_token(*args, **kwargs) == "app-token"
    assert region.calls == [("get_app_api_session_token", (), dict(zip(("api_url", "app_id", "for_upload"), sent)))]


@pytest.mark.parametrize("token", ["", None])
def test_an_empty_token_fails_the_assertion(current, token):
    current(RecordingRegion(result=token))
    with pytest.raises(AssertionError, match="^Could not get token$"):
        apps.get_session_token(app_id=7)


def test_without_assertions_the_empty_token_is_returned_and_its_truth_never_asked(optimized_checks):
    run = optimized_checks["empty token"].check()
    assert run.stdout.splitlines() == ["''", "'t'"]


# --- the current region ----------------------------------------------------------------------------------------

CALLS = [
    ("deploy", lambda: apps.deploy("set-1", "boards", "sales")),
    ("get_session_token", lambda: apps.get_session_token(app_id=7)),
]


@pytest.mark.parametrize("name, call", CALLS)
def test_no_current_region_is_a_connection_error(current, name, call):
    current(None)
    with pytest.raises(ConnectionError) as raised:
        call()
    assert str(raised.value) == "Could not connect to current region"


@pytest.mark.parametrize("name, call", CALLS)
def test_the_errors_of_the_region_lookup_and_of_the_region_pass_unchanged(current, name, call):
    lookup = ConnectionError("Could not locate region: x")
    current(lookup)
    with pytest.raises(ConnectionError) as raised:
        call()
    assert raised.value is lookup
    refused = SystemError("Could not upload app files \nAppPrefix not found with prefix: boards")
    region = current(RecordingRegion(error=refused))
    with pytest.raises(SystemError) as raised:
        call()
    assert raised.value is refused and len(region.calls) == 1


def test_the_region_is_looked_up_at_each_call(current):
    first, second = RecordingRegion(result="one"), RecordingRegion(result="two")
    current(first)
    assert apps.get_session_token(app_id=1) == "one"
    current(second)
    assert apps.get_session_token(app_id=2) == "two"
    assert len(first.calls) == len(second.calls) == 1
