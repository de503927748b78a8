"""App page services and set-up against the recording Streamlit stand-in: the session record, the admin query,
the client-side redirect, the app's own path, the error page, and the page configuration (titles, icon, menu
with its About text, whether the login runs); the module loads and its annotations stay texts where Streamlit
and PyJWT are missing."""

import datetime
import html.parser
import logging
import sys

import pytest

from norvanecore.app_assist import NvxStSession, StHelper
from streamlit_standin import StopRun, st_page  # noqa: F401  (the fixture)

ABOUT = (
    "Served on [Norvane AI](https://www.norvane.ai) v24.8.0 (2024-09-12 18:41)\n"
    " using [open source Streamlit libraries](https://github.com/streamlit/streamlit)."
)


@pytest.fixture
def app_env(monkeypatch):
    """No app-host variables unless a test sets them."""
    for name in ("NVX_APPHOST", "NVX_APP_ID", "NVX_APP_PREFIX", "NVX_APP_NAME", "NVX_APP_VERSION"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def record(is_admin=False, days=1):
    return NvxStSession("tok-" + "x" * 30, datetime.datetime.now() + datetime.timedelta(days=days), is_admin)


def meta_elements(text):
    """The start tags of an HTML text, with their attributes decoded as a browser decodes them."""
    found = []

    class Parser(html.parser.HTMLParser):
        def handle_starttag(self, tag, attrs):
            found.append((tag, attrs))

    parser = Parser()
    parser.feed(text)
    parser.close()
    return found


# --- the session record and the admin query ------------------------------------------------------------------


def test_a_session_record_keeps_its_fields_and_never_shows_its_token():
    when = datetime.datetime(2026, 12, 20, 9, 30)
    kept = NvxStSession(access_token="secret-token", expiry_date=when)
    assert (kept.access_token, kept.expiry_date, kept.is_admin) == ("secret-token", when, False)
    assert (
        str(kept)
        == str(NvxStSession("other", when, True))
        == "Norvane AI session instance, do not remove from Streamlit session."
    )


@pytest.mark.parametrize(
    "kept, expected",
    [
        (None, False),
        (record(is_admin=True), True),
        (record(is_admin=False), False),
        (record(is_admin=True, days=-3), True),  # expiry is the login's business, not the query's
    ],
)
def test_the_admin_query_reads_the_session_record(st_page, kept, expected):
    if kept is not None:
        st_page.session_state.nvx_session = kept
    assert StHelper.user_is_admin() is expected


# --- redirect and error page ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "url",
    [
        "/authx/accounts/login/?next=/sales/forecast/v3/",
        "/authx/accounts/login/?next=/a/b/&x='1'",
        'https://site.example/p?a=1&b="2"<x>',
    ],
)
def test_the_redirect_is_one_meta_refresh_to_exactly_that_url_then_the_run_ends(st_page, url):
    with pytest.raises(StopRun):
        StHelper._instant_navigate_to(url)
    (_, (element,), keywords), (_, (note,), plain) = st_page.of("write")
    assert keywords == {"unsafe_allow_html": True} and plain == {}
    assert meta_elements(element) == [("meta", [("http-equiv", "refresh"), ("content", f"0; url='{url}'")])]
    assert element.startswith('<meta http-equiv="refresh" content="0; url=\'') and element.endswith("'\">")
    assert note == "Forwarding to login page.." and st_page.calls[-1] == ("stop",)


def test_a_redirect_whose_stop_returns_returns_none(st_page):
    st_page.stop_returns = 1
    assert StHelper._instant_navigate_to("/x/") is None


@pytest.mark.parametrize(
    "details, expected",
    [
        (None, [("error", "Boom", None)]),
        ("", [("error", "Boom", None)]),
        (
            "Traceback ...",
            [
                ("error", "Boom", None),
                ("expander", "Error Details"),
                ("error", "Traceback ...", "Error Details"),
                ("expander_end", "Error Details"),
            ],
        ),
    ],
)
def test_the_error_page_shows_the_error_and_its_details_then_ends_the_run(st_page, details, expected):
    with pytest.raises(StopRun):
        StHelper.error_and_stop("Boom", details)
    assert st_page.calls == expected + [("stop",)]


def test_an_error_page_whose_stop_returns_is_a_system_error(st_page):
    st_page.stop_returns = 1
    with pytest.raises(SystemError, match=r"^App has failed to stop, and circuit breaker activated\.$"):
        StHelper.error_and_stop(error="Boom")
    assert st_page.calls == [("error", "Boom", None), ("stop",)]


# --- the app's path ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "headers, env, expected",
    [
        ({"Host": "h", "X-NVX-Path": "/sales/forecast/v3/"}, {}, "/sales/forecast/v3/"),
        ({"x-nvx-path": "/first/", "X-Nvx-Path": "/second/"}, {}, "/first/"),
        ({"x-nvx-path": "/kept as it is?/"}, {"NVX_APP_PREFIX": "p"}, "/kept as it is?/"),
        ({}, {"NVX_APP_PREFIX": "sales", "NVX_APP_NAME": "forecast", "NVX_APP_VERSION": "3"}, "/sales/forecast/v3/"),
    ],
)
def test_the_app_path_is_the_header_else_the_app_hosts_path(app_env, every_log, headers, env, expected):
    for name, value in env.items():
        app_env.setenv(name, value)
    assert StHelper._get_app_path(headers) == expected
    [line] = [(r.levelno, r.getMessage()) for r in every_log.records if r.name == "norvane.core.apps"]
    if headers:
        assert line == (logging.DEBUG, f"x-nvx-path: {expected} found in header")
    else:
        assert line == (logging.WARNING, f"x-nvx-path not found in header, will use: {expected}")


@pytest.mark.parametrize(
    "headers, env, message",
    [
        (None, {}, "Must provide app headers"),
        ({"X-NVX-PATH": ""}, {}, "x-nvx-path found in header but is empty"),
        ({"Host": "h"}, {}, "x-nvx-path not found in header and apphost_app_prefix is not defined"),
        (
            {},
            {"NVX_APP_PREFIX": "sales", "NVX_APP_VERSION": "3"},
            "x-nvx-path not found in header and apphost_app_name is not defined",
        ),
        (
            {},
            {"NVX_APP_PREFIX": "sales", "NVX_APP_NAME": "forecast"},
            "x-nvx-path not found in header and apphost_app_version is not defined",
        ),
    ],
)
def test_an_app_path_that_cannot_be_found_fails_its_assertion_before_logging(app_env, every_log, headers, env, message):
    for name, value in env.items():
        app_env.setenv(name, value)
    with pytest.raises(AssertionError) as failure:
        StHelper._get_app_path(headers)
    assert str(failure.value) == message
    assert not [r for r in every_log.records if r.name == "norvane.core.apps"]


# The app path under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "no version": {
        "code": """
        from norvanecore.app_assist import StHelper
        print(StHelper._get_app_path({}), StHelper._get_app_path({"x-nvx-path": ""}) == "")
    """,
        "env": {"NVX_APP_PREFIX": "sales", "NVX_APP_NAME": "forecast"},
    },
}


def test_without_assertions_an_app_without_version_gets_no_version_part(optimized_checks):
    run = optimized_checks["no version"].check()
    assert run.stdout.splitlines()[-1].split() == ["/sales/forecast/", "True"]


# --- page set-up ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "on_apphost, title, expected_title, expected_icon",
    [
        (None, None, None, None),
        ("false", "Sales", "Sales", None),
        ("TRUE", None, "Norvane AI", "/usr/local/norvane/app/static/norvane.png"),
        ("true", "", "Norvane AI", "/usr/local/norvane/app/static/norvane.png"),
        ("true", "Sales", "Sales | Norvane AI", "/usr/local/norvane/app/static/norvane.png"),
    ],
)
def test_the_page_title_and_icon_follow_where_the_page_runs(
    st_page, app_env, on_apphost, title, expected_title, expected_icon
):
    if on_apphost is not None:
        app_env.setenv("NVX_APPHOST", on_apphost)
    assert StHelper.secure_page(title) is None
    assert st_page.page_config == {
        "page_title": expected_title,
        "page_icon": expected_icon,
        "layout": "centered",
        "initial_sidebar_state": "auto",
        "menu_items": {"About": ABOUT},
    }


@pytest.mark.parametrize(
    "menu, expected",
    [
        (None, {"About": ABOUT}),
        ({}, {"About": ABOUT}),
        ({"About": "mine", "Get help": "https://help.example/"}, {"About": ABOUT, "Get help": "https://help.example/"}),
    ],
)
def test_the_menu_gets_the_about_text_in_the_callers_own_dictionary(st_page, app_env, menu, expected):
    StHelper.secure_page(page_title="T", layout="wide", initial_sidebar_state="collapsed", menu_items=menu)
    config = st_page.page_config
    assert config["menu_items"] == expected and (menu is None or config["menu_items"] is menu)
    assert (config["layout"], config["initial_sidebar_state"]) == ("wide", "collapsed")


@pytest.mark.parametrize(
    "env, keywords, login",
    [
        ({}, {"must_be_admin": True}, None),
        ({"NVX_APPHOST": "true"}, {"must_be_admin": True}, None),
        ({"NVX_APP_ID": "42"}, {"disable_authentication": True, "must_be_admin": True}, None),
        ({"NVX_APP_ID": "0"}, {}, [False]),
        ({"NVX_APP_ID": "42"}, {"must_be_admin": True}, [True]),  # off the app host too
        ({"NVX_APP_ID": "42", "NVX_APPHOST": "true"}, {"must_be_admin": False}, [False]),
    ],
)
def test_the_login_runs_where_an_app_id_is_configured_and_not_disabled(st_page, app_env, env, keywords, login):
    seen = []
    app_env.setattr(StHelper, "_authenticate", staticmethod(lambda **k: seen.append(k["must_be_admin"])))
    for name, value in env.items():
        app_env.setenv(name, value)
    StHelper.secure_page("T", **keywords)
    assert seen == (login or [])


def test_a_failing_login_or_page_configuration_reaches_the_page_script(st_page, app_env):
    app_env.setenv("NVX_APP_ID", "not a number")
    with pytest.raises(ValueError):
        StHelper.secure_page()
    app_env.setattr(st_page, "set_page_config", lambda **k: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        StHelper.secure_page()


def test_without_streamlit_the_page_set_up_is_a_system_error_from_the_import_error(app_env, every_log):
    app_env.setitem(sys.modules, "streamlit", None)
    with pytest.raises(SystemError) as failure:
        StHelper.secure_page("T", must_be_admin=True)
    assert str(failure.value) == (
        "Please install Streamlit to use apps with UI, or use the correct virtual environment."
    )
    assert isinstance(failure.value.__cause__, ImportError)
    with pytest.raises(ImportError):
        StHelper.user_is_admin()
    assert not [r for r in every_log.records if r.name == "norvane.core.apps"]


# --- what the module is without Streamlit and PyJWT ----------------------------------------------------------


def test_the_module_loads_without_streamlit_and_pyjwt_and_only_their_operations_fail(run_python):
    run = run_python("""
        import sys
        sys.modules["streamlit"] = None
        sys.modules["jwt"] = None
        from norvanecore.app_assist import StHelper, NvxStSession, apps
        print(apps.secure_page is StHelper.secure_page, apps.user_is_admin is StHelper.user_is_admin)
        print(str(NvxStSession("t", None)) != "")
        for call in (StHelper.secure_page, StHelper.user_is_admin, lambda: StHelper._validate_access_token("t")):
            try:
                call()
            except BaseException as e:
                print(type(e).__name__, type(e.__cause__).__name__)
    """).check()
    # streamlit's import error names its extra (the import's own error its cause); PyJWT is a core dependency.
    assert run.stdout.split("\n")[:5] == [
        "True True",
        "True",
        "SystemError ModuleNotFoundError",
        "ModuleNotFoundError ModuleNotFoundError",
        "ModuleNotFoundError NoneType",
    ]


@pytest.mark.parametrize(
    "function, annotations",
    [
        (NvxStSession.__init__, {"access_token": "str", "expiry_date": "datetime", "is_admin": "bool"}),
        (StHelper.user_is_admin, {"return": "bool"}),
        (StHelper._instant_navigate_to, {"url": "str"}),
        (StHelper._get_app_path, {"headers": "'StreamlitHeaders'", "return": "str"}),
        (StHelper.error_and_stop, {"error": "str", "error_details": "str | None"}),
        (
            StHelper.secure_page,
            {
                "page_title": "str | None",
                "layout": "'Layout'",
                "initial_sidebar_state": "'InitialSideBarState'",
                "menu_items": "Optional['MenuItems']",
                "disable_authentication": "bool",
                "must_be_admin": "bool",
            },
        ),
        (StHelper._authenticate, {"must_be_admin": "bool"}),
        (StHelper._validate_access_token, {"token": "str", "return": "tuple[datetime | None, str | None, bool]"}),
    ],
)
def test_annotations_are_kept_as_texts(function, annotations):
    assert function.__annotations__ == annotations
