"""The apps facade on the real regions layer: a user signed in to the fake region site is the current region, the
facade deploys an app folder and gets app session tokens through it, and the region's own refusals reach the
caller unchanged."""

import pytest

import norvanecore.app_host_gateway as app_gateway
from norvanecore.app_assist import apps
from norvanecore.core_scope import core_scope_glbl
from peers.console_registry import APP_AUTH, APP_DEPLOYMENTS, APP_PREFIXES, APPS, Registry
from peers.hosting import Reply

APP_API = "/boards/sales/api/v1/"


@pytest.fixture
def registry(site, monkeypatch, fake_clock):
    """The site's registry with an app prefix "boards" (key ap-1) and a deployment setting "set-1"; the app gateway
    outside the cluster and without pauses."""
    monkeypatch.setattr(core_scope_glbl, "is_k8s", False)
    fake_clock(app_gateway)
    found = next(g for g in site.console.groups if isinstance(g, Registry))
    found.add(
        APP_PREFIXES,
        key="ap-1",
        prefix="boards",
        visible_name=None,
        description=None,
        icon=None,
        sort_order=None,
        has_extra_conf=False,
        has_extra_secret=False,
    )
    found.add(
        APP_DEPLOYMENTS,
        key="set-1",
        name="small",
        worker_type="cpu",
        scaling="none",
        startup_script=False,
        custom_image="",
    )
    return found


@pytest.fixture
def ada(signed_in):
    """ada@example.com signed in to the site: the default, and so the current, region."""
    return signed_in("ada@example.com")


@pytest.fixture
def app_files(tmp_path):
    folder = tmp_path / "app"
    folder.mkdir()
    (folder / "Home.py").write_text("print('hi')\n")
    return folder


def app_host_ready(site):
    site.hosting.script("GET", APP_API, Reply(200), query="nvx_sys_task=ping")
    site.hosting.script("POST", APP_API, Reply(200, "stored"), query="nvx_sys_task=upload&nvx_sys_params=1")


@pytest.mark.parametrize("from_cwd", [False, True])
def test_an_app_folder_is_deployed_through_the_current_region(site, ada, registry, app_files, monkeypatch, from_cwd):
    app_host_ready(site)
    if from_cwd:
        monkeypatch.chdir(app_files)
        urls = apps.deploy("set-1", "boards", "sales")
    else:
        urls = apps.deploy("set-1", "boards", "sales", str(app_files), "Sales board", "Numbers", "chart", "extra")
    assert urls == (site.url + "/boards/sales/v1/", site.url + APP_API)
    [app] = registry.lists[APPS]
    assert (app["name"], app.get("visible_name")) == ("sales", None if from_cwd else "Sales board")
    [upload] = [r for r in site.hosting.requests if r.path == APP_API and r.method == "POST"]
    assert [p.filename for p in upload.parts] == ["Home.py"]


def test_a_refused_deployment_stage_reaches_the_caller_and_nothing_is_uploaded(site, ada, app_files):
    # No app prefix "boards" on the console: the deployment stops at its first stage.
    with pytest.raises(SystemError, match="^Could not upload app files \nAppPrefix not found with prefix: boards"):
        apps.deploy("set-1", "boards", "sales", str(app_files))
    assert site.hosting.requests == []


@pytest.mark.parametrize("for_upload, sent", [(False, "False"), (True, "True")])
def test_an_app_session_token_comes_from_the_current_regions_console(site, ada, registry, for_upload, sent):
    registry.add(APPS, id=7, name="sales", app_prefix={"key": "ap-1", "prefix": "boards"}, app_versions=[])
    token = apps.get_session_token(app_id=7, for_upload=for_upload)
    assert registry.tokens == [(APP_AUTH, "7", sent, token)] and token.startswith("app-token-")


def test_an_app_session_token_for_an_api_url_reads_the_apps_id_first(site, ada, registry):
    registry.add(APPS, id=7, name="sales", app_prefix={"key": "ap-1", "prefix": "boards"}, app_versions=[])
    site.hosting.script("GET", APP_API, Reply(200, {"app_id": 7}), query="nvx_sys_task=meta")
    token = apps.get_session_token(site.url + APP_API)
    assert registry.tokens == [(APP_AUTH, "7", "False", token)]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, AssertionError, "^One of app_id or api_url must be provided$"),
        ({"app_id": 9}, ConnectionError, "^Could not get token: "),
    ],
)
def test_the_regions_refusals_of_a_token_reach_the_caller(site, ada, registry, kwargs, error, message):
    with pytest.raises(error, match=message):
        apps.get_session_token(**kwargs)


def test_a_default_key_that_names_no_region_is_the_registrys_connection_error(site, ada):
    from norvanecore.core_settings import core_settings_glbl

    core_settings_glbl.k8s__default_region_key = "nobody@example.org"
    for call in (lambda: apps.deploy("set-1", "boards", "sales"), lambda: apps.get_session_token(app_id=7)):
        with pytest.raises(ConnectionError, match="^Could not locate region: nobody@example.org. Please verify"):
            call()
    assert site.hosting.requests == []


def test_with_no_region_configured_the_registrys_refusal_comes_through(run_python):
    run = run_python("""
        from norvanecore.app_assist import apps
        for call in (lambda: apps.deploy("set-1", "boards", "sales"), lambda: apps.get_session_token(app_id=7)):
            try:
                call()
            except SystemError as e:
                print(e)
    """).check()
    assert (
        run.stdout.splitlines()
        == ["No region key provided and the default cannot be located. Please consider reconfiguring"] * 2
    )
