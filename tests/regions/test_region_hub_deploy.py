"""Model and app deployment of a Region on the fake region site: the console's registry requests in order, the
upload the host receives, the publication and the list reload; one refused stage per row (its SystemError text,
no later request, no reload, no completion line); the argument checks of app deployment."""

import os

import pytest

import norvanecore.app_host_gateway as app_gateway
import norvanecore.model_host_gateway as model_gateway
from norvanecore.core_scope import core_scope_glbl
from norvanecore.core_spec import OPResult

from peers.console import AUTH_PATH, REFRESH_PATH
from peers.console_registry import (
    APP_AUTH,
    APP_DEPLOYMENTS,
    APP_PREFIXES,
    APP_VERSIONS,
    APPS,
    MODEL_AUTH,
    MODEL_DEPLOYMENTS,
    MODEL_PREFIXES,
    MODEL_VERSIONS,
    MODELS,
    Registry,
)
from peers.hosting import Reply
from worker_helpers import messages

REFUSAL = {"msg": "Registry is read-only", "details": "maintenance"}
# What the console gateway makes of that refusal: its own message and the console's, then the details.
REFUSED = "\nRegistry is read-only maintenance"
DEPLOYMENT = dict(name="small", worker_type="cpu", scaling="none", startup_script=False, custom_image="")
MODEL_UPLOAD = "/sales/m1/v1/"
APP_API = "/boards/sales/api/v1/"
PING = "nvx_sys_task=ping"
APP_UPLOAD = "nvx_sys_task=upload&nvx_sys_params=1"


@pytest.fixture
def registry(site, monkeypatch, fake_clock):
    """The site's registry with a model prefix "sales" (key pk-1), an app prefix "boards" (key ap-1) and one
    deployment of each kind; the gateways outside the cluster and their pauses recorded."""
    monkeypatch.setattr(core_scope_glbl, "is_k8s", False)
    fake_clock(model_gateway)
    fake_clock(app_gateway)
    found = next(g for g in site.console.groups if isinstance(g, Registry))
    found.add(MODEL_PREFIXES, key="pk-1", prefix="sales")
    found.add(MODEL_DEPLOYMENTS, key="dk-1", **DEPLOYMENT)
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
    found.add(APP_DEPLOYMENTS, key="set-1", **DEPLOYMENT)
    return found


@pytest.fixture
def model_files(tmp_path):
    folder = tmp_path / "model"
    folder.mkdir()
    (folder / "model.json").write_text('{"name": "m1"}')
    return folder


@pytest.fixture
def app_files(tmp_path):
    folder = tmp_path / "app"
    folder.mkdir()
    (folder / "main.py").write_text("print('hi')\n")
    return folder


def registry_requests(site):
    """(method, path, query pairs) of what reached the console, sign-in exchanges left out."""
    return [(r.method, r.path, r.query) for r in site.console.requests if r.path not in (AUTH_PATH, REFRESH_PATH)]


def form(site, method, path):
    [request] = site.console.requests_to(path, method)
    return request.form


def host_upload(site, path, query):
    return [r for r in site.hosting.requests if r.path == path and r.query == query]


# --- model deployment --------------------------------------------------------------------------------------------


def test_a_new_model_is_registered_versioned_uploaded_and_published(site, site_region, registry, model_files, sdk_logs):
    site.hosting.script("POST", MODEL_UPLOAD, Reply(200, "stored"), query="upload_model=true")
    assert site_region.deploy_model("dk-1", "sales", "m1", str(model_files)) is None

    created_id = registry.lists[MODELS][0]["id"]
    [version] = registry.lists[MODELS][0]["model_versions"]
    assert registry_requests(site) == [
        ("GET", MODELS, [("prefix", "sales"), ("model_name", "m1")]),
        ("GET", MODEL_PREFIXES, [("prefix", "sales")]),
        ("POST", MODELS, []),
        ("POST", MODEL_VERSIONS, []),
        ("GET", MODEL_AUTH, []),
        ("PATCH", MODEL_VERSIONS + f"{version['id']}/publish/", []),
        ("GET", MODELS, []),  # the model list's reload, once, last
    ]
    assert form(site, "POST", MODELS) == [("name", "m1"), ("prefix_key", "pk-1")]
    # No version number: the console chooses it.
    assert form(site, "POST", MODEL_VERSIONS) == [("model_meta_id", str(created_id)), ("deployment_key", "dk-1")]
    [(_, owner, upload, token)] = registry.tokens
    assert (owner, upload) == (str(created_id), "True")
    [sent] = host_upload(site, MODEL_UPLOAD, "upload_model=true")
    assert sent.header("Authorization") == "Bearer " + token
    assert [(p.filename, p.data) for p in sent.parts] == [("model.json", b'{"name": "m1"}')]
    assert registry.published == [(MODEL_VERSIONS, version["id"])] and not version["draft"]
    assert [m.name for m in site_region._Region__model_list] == ["m1"]
    assert messages(sdk_logs, "INFO") == ["Model metadata URL: " + site.url + MODEL_UPLOAD + "?get_meta=true"]


def test_a_found_model_is_not_registered_again_and_the_host_gets_the_consoles_version(
    site, site_region, registry, model_files, monkeypatch
):
    registry.add(MODELS, id=12, name="m1", model_prefix={"key": "pk-1", "prefix": "sales"}, model_versions=[])
    site.hosting.script("POST", MODEL_UPLOAD, Reply(200, "stored"), query="upload_model=true")
    monkeypatch.chdir(model_files)  # no folder given: the working folder goes up
    site_region.deploy_model(deployment_key="dk-1", prefix="sales", model_name="m1")

    [version] = registry.lists[MODELS][0]["model_versions"]
    assert version["version"] == "1" and version["id"] != 1  # the number goes to the host, the id is published
    assert [(m, p) for m, p, _ in registry_requests(site)] == [
        ("GET", MODELS),
        ("POST", MODEL_VERSIONS),
        ("GET", MODEL_AUTH),
        ("PATCH", MODEL_VERSIONS + f"{version['id']}/publish/"),
        ("GET", MODELS),
    ]
    assert form(site, "POST", MODEL_VERSIONS)[0] == ("model_meta_id", "12")
    assert form(site, "GET", MODEL_AUTH) == [("model_id", "12"), ("upload", "True")]
    [sent] = host_upload(site, MODEL_UPLOAD, "upload_model=true")
    assert [p.filename for p in sent.parts] == ["model.json"]


def test_a_failed_lookup_leads_to_the_registration_even_with_a_model_listed(
    site, site_region, registry, model_files, monkeypatch
):
    registry.add(MODELS, id=12, name="m1", model_prefix={"key": "pk-1", "prefix": "sales"}, model_versions=[])
    console = site_region._console_client
    listed = console.get_model_by_prefix_and_name(prefix="sales", model_name="m1")[0]
    monkeypatch.setattr(
        console,
        "get_model_by_prefix_and_name",
        lambda **kw: (listed, OPResult(error=True, msg="Could not get model list.")),
    )
    site.console.reply("POST", MODELS, status=400, json=REFUSAL)
    with pytest.raises(SystemError) as raised:
        site_region.deploy_model("dk-1", "sales", "m1", str(model_files))
    assert str(raised.value).startswith(
        "Could not upload model files \nCouldn't create model with prefix_key : pk-1 \n"
    )
    assert site.console.requests_to(MODEL_PREFIXES) and not site.console.requests_to(MODEL_VERSIONS)


# (stage, the console's refusal (method, path, status, JSON) or the host's upload status, the SystemError text,
# a request that must not follow). A refused result's error text is its msg, a blank and its details.
MODEL_STAGES = [
    (
        "prefix unknown",
        ("GET", MODEL_PREFIXES, 200, []),
        "Could not upload model files \nModelPrefix not found with prefix : sales",
        ("POST", MODELS),
    ),
    (
        "registration refused",
        ("POST", MODELS, 400, REFUSAL),
        "Could not upload model files \nCouldn't create model with prefix_key : pk-1 \nCould not create model"
        + REFUSED,
        ("POST", MODEL_VERSIONS),
    ),
    (
        "registration without an id",
        ("POST", MODELS, 201, {}),
        "Could not upload model files \nCouldn't create model with prefix_key : pk-1 \nNone None",
        ("POST", MODEL_VERSIONS),
    ),
    (
        "version refused",
        ("POST", MODEL_VERSIONS, 400, REFUSAL),
        "Could not create model version for model upload. \nCould not create model version" + REFUSED,
        ("GET", MODEL_AUTH),
    ),
    (
        "token refused",
        ("GET", MODEL_AUTH, 403, REFUSAL),
        "Could not get token for model upload. \nCould not get model auth token" + REFUSED,
        ("POST", MODEL_UPLOAD),
    ),
    (
        "no token",
        ("GET", MODEL_AUTH, 200, {"token": None}),
        "Could not get token for model upload. \nNone None",
        ("POST", MODEL_UPLOAD),
    ),
    (
        "upload refused",
        500,
        "Could not upload model files. \nError occurred while uploading model files. Status : 500 Response : stored",
        ("PATCH", None),
    ),
    # The console numbers what it creates from 101: the model, then its version.
    (
        "publication refused",
        ("PATCH", MODEL_VERSIONS + "102/publish/", 409, REFUSAL),
        "Could not publish model as new version. \nCould not publish model meta version" + REFUSED,
        ("GET", MODELS),
    ),
]


def later_requests(site, method, path):
    if path is None:  # any request of that method
        return [r for r in site.console.requests if r.method == method]
    if path in (MODELS, APPS):  # the list reloads: no query
        return [r for r in site.console.requests_to(path, method) if not r.query]
    return site.console.requests_to(path, method) + [r for r in site.hosting.requests_to(path) if r.method == method]


def script(site, refusal, upload_path, upload_query):
    if isinstance(refusal, tuple):
        method, path, status, json = refusal
        site.console.reply(method, path, status=status, json=json)
    site.hosting.script(
        "POST", upload_path, Reply(refusal if isinstance(refusal, int) else 200, "stored"), query=upload_query
    )


@pytest.mark.parametrize("stage, refusal, expected, not_after", MODEL_STAGES, ids=[s[0] for s in MODEL_STAGES])
def test_each_refused_model_stage_raises_its_text_and_stops(
    site, site_region, registry, model_files, sdk_logs, stage, refusal, expected, not_after
):
    script(site, refusal, MODEL_UPLOAD, "upload_model=true")
    with pytest.raises(SystemError) as raised:
        site_region.deploy_model("dk-1", "sales", "m1", str(model_files))
    assert str(raised.value) == expected
    assert later_requests(site, *not_after) == []
    assert later_requests(site, "GET", MODELS) == [] and messages(sdk_logs, "INFO") == []


def test_an_empty_model_folder_reaches_the_host_gateway_as_given(site, site_region, registry):
    with pytest.raises(SystemError) as raised:
        site_region.deploy_model("dk-1", "sales", "m1", "")
    assert str(raised.value).startswith(
        "Could not upload model files. \nError happened while trying to upload "
        "model files.\n\nAssertionError occurred: model_dir must be provided"
    )
    assert site.hosting.requests == [] and later_requests(site, "PATCH", None) == []


def test_no_token_of_a_deployment_reaches_any_log(site, site_region, registry, model_files, app_files, every_log):
    site.hosting.script("POST", MODEL_UPLOAD, Reply(200, "stored"), query="upload_model=true")
    site_region.deploy_model("dk-1", "sales", "m1", str(model_files))
    app_host_ready(site)
    site_region.deploy_app("set-1", "boards", "sales", str(app_files))

    access = site.console.requests[-1].header("Authorization").removeprefix("Bearer ")
    secrets = [token for *_, token in registry.tokens] + [
        site_region._console_client.region.k8s_config.refresh_token,
        access,
    ]
    assert len(secrets) == 4 and all(secrets)
    assert every_log.records and [s for s in secrets if s in every_log.text] == []


# --- app deployment ----------------------------------------------------------------------------------------------


def app_host_ready(site, upload_status=200):
    site.hosting.script("GET", APP_API, Reply(200), query=PING)
    site.hosting.script("POST", APP_API, Reply(upload_status, "stored"), query=APP_UPLOAD)


def test_an_app_is_created_versioned_uploaded_published_and_its_addresses_returned(
    site, site_region, registry, app_files, sdk_logs
):
    app_host_ready(site)
    ui, api = site_region.deploy_app(
        "set-1", "boards", "sales", str(app_files), visible_name="Sales board", description="Numbers", icon="chart.png"
    )
    assert (ui, api) == (site.url + "/boards/sales/v1/", site.url + APP_API)

    [app] = registry.lists[APPS]
    [version] = app["app_versions"]
    assert registry_requests(site) == [
        ("GET", APP_PREFIXES, [("prefix", "boards")]),
        ("POST", APPS, []),
        ("POST", APP_VERSIONS, []),
        ("GET", APP_AUTH, []),
        ("PATCH", APP_VERSIONS + f"{version['id']}/publish/", []),
        ("GET", APPS, []),  # the app list's reload, once, last
    ]
    assert form(site, "POST", APPS) == [
        ("name", "sales"),
        ("prefix_key", "ap-1"),
        ("deployment_setting_key", "set-1"),
        ("visible_name", "Sales board"),
        ("description", "Numbers"),
        ("icon", "chart.png"),
    ]
    assert form(site, "POST", APP_VERSIONS) == [("app_meta_id", str(app["id"])), ("deployment_setting_key", "set-1")]
    assert form(site, "GET", APP_AUTH) == [("app_id", str(app["id"])), ("upload", "True")]
    [(_, _, _, token)] = registry.tokens
    [sent] = host_upload(site, APP_API, APP_UPLOAD)
    assert sent.header("Authorization") == "Bearer " + token
    assert [p.filename for p in sent.parts] == ["main.py"]
    assert registry.published == [(APP_VERSIONS, version["id"])]
    assert [a.name for a in site_region._Region__app_list] == ["sales"]
    assert messages(sdk_logs, "INFO") == [
        f"Creating boards/sales/v1/ (app id: {app['id']})",
        "App version deployment is completed. Note: you can remove version to use the default.\n"
        f"  UI: {ui}\n API: {api}",
    ]


def test_the_prefix_is_looked_up_for_an_existing_app_and_missing_display_fields_stay_out(
    site, site_region, registry, app_files
):
    registry.add(APPS, id=7, name="sales", app_prefix={"key": "ap-1", "prefix": "boards"}, app_versions=[])
    app_host_ready(site)
    site_region.deploy_app("set-1", "boards", "sales", str(app_files))
    assert site.console.requests_to(APP_PREFIXES, "GET")
    assert form(site, "POST", APPS) == [("name", "sales"), ("prefix_key", "ap-1"), ("deployment_setting_key", "set-1")]
    assert form(site, "POST", APP_VERSIONS)[0] == ("app_meta_id", "7")


@pytest.mark.parametrize(
    "app_dir, setting_key, expected",
    [
        (None, "set-1", "No app_dir provided"),
        ("", "set-1", "No app_dir provided"),
        (None, None, "No app_dir provided"),  # the folder is checked first
        ("APP", "", "deployment_setting_key not provided"),
        ("APP", None, "deployment_setting_key not provided"),
    ],
)
def test_app_arguments_are_checked_before_any_request(site, site_region, app_files, app_dir, setting_key, expected):
    with pytest.raises(AssertionError) as raised:
        site_region.deploy_app(setting_key, "boards", "sales", str(app_files) if app_dir == "APP" else app_dir)
    assert str(raised.value) == expected
    assert registry_requests(site) == [] and site.hosting.requests == []


# The app checks under -O, all run in one child (optimized_checks). A skipped assertion never asks the value's
# truth, so one whose bool() fails goes on as well.
OPTIMIZED_CHECKS = {
    f"app checks {app_dir}": f"""
    from norvanecore.region_hub import Region
    class Untestable:
        def __bool__(self):
            raise ValueError("truth asked")
    region = Region(url="http://127.0.0.1:1", email="ada@example.com", username="ada", refresh_token="r")
    asked = []
    region._console_client.get_app_prefix = lambda **kw: asked.append(kw)
    try:
        region.deploy_app({app_dir}, "boards", "sales", {app_dir})
    except SystemError as e:
        print(repr(str(e)), asked)
"""
    for app_dir in ["None", "Untestable()"]
}


@pytest.mark.parametrize("app_dir", ["None", "Untestable()"])
def test_the_app_checks_are_skipped_without_assertions(optimized_checks, app_dir):
    run = optimized_checks[f"app checks {app_dir}"].check()
    assert (
        run.stdout.strip()
        == repr("Could not upload app files \nAppPrefix not found with prefix: boards") + " [{'prefix': 'boards'}]"
    )


APP_STAGES = [
    (
        "prefix unknown",
        ("GET", APP_PREFIXES, 200, []),
        "Could not upload app files \nAppPrefix not found with prefix: boards",
        ("POST", APPS),
    ),
    (
        "get-or-create refused",
        ("POST", APPS, 400, REFUSAL),
        "Could not upload app files \nCould not create app with prefix_key : ap-1 \nCould not create app" + REFUSED,
        ("POST", APP_VERSIONS),
    ),
    (
        "get-or-create without an id",
        ("POST", APPS, 200, {}),
        "Could not upload app files \nCould not create app with prefix_key : ap-1 \nNone None",
        ("POST", APP_VERSIONS),
    ),
    (
        "version refused",
        ("POST", APP_VERSIONS, 400, REFUSAL),
        "Could not create app version for app upload. \nCould not create app version" + REFUSED,
        ("GET", APP_AUTH),
    ),
    (
        "token refused",
        ("GET", APP_AUTH, 403, REFUSAL),
        "Could not get token for app upload. \nCould not get app auth token." + REFUSED,
        ("POST", APP_API),
    ),
    (
        "no token",
        ("GET", APP_AUTH, 200, {"token": None}),
        "Could not get token for app upload. \nNone None",
        ("POST", APP_API),
    ),
    (
        "upload refused",
        500,
        "Could not upload app files. \nError occurred while uploading app files. Status: 500 Response: stored",
        ("PATCH", None),
    ),
    (
        "publication refused",
        ("PATCH", APP_VERSIONS + "102/publish/", 409, REFUSAL),
        "Could not publish app as new version. \nCould not publish app meta version" + REFUSED,
        ("GET", APPS),
    ),
]


@pytest.mark.parametrize("stage, refusal, expected, not_after", APP_STAGES, ids=[s[0] for s in APP_STAGES])
def test_each_refused_app_stage_raises_its_text_and_stops(
    site, site_region, registry, app_files, sdk_logs, stage, refusal, expected, not_after
):
    site.hosting.script("GET", APP_API, Reply(200), query=PING)
    script(site, refusal, APP_API, APP_UPLOAD)
    with pytest.raises(SystemError) as raised:
        site_region.deploy_app("set-1", "boards", "sales", str(app_files))
    assert str(raised.value) == expected
    assert later_requests(site, *not_after) == []
    assert later_requests(site, "GET", APPS) == []
    # Only a version record that came back is announced; the completion line never is.
    creating = [m for m in messages(sdk_logs, "INFO") if m.startswith("Creating ")]
    assert len(creating) == (
        1 if stage in ("token refused", "no token", "upload refused", "publication refused") else 0
    )
    assert not [m for m in messages(sdk_logs, "INFO") if m.startswith("App version deployment")]


def test_a_version_record_with_a_refused_result_is_announced_then_raises(
    site, site_region, registry, app_files, monkeypatch, sdk_logs
):
    from norvanecore.api_k8s import AppMetaVersion

    record = AppMetaVersion.model_construct(version_id=55, version="4")
    monkeypatch.setattr(
        site_region._console_client,
        "create_app_meta_version",
        lambda **kw: (record, OPResult(error=True, msg="Quota reached")),
    )
    with pytest.raises(SystemError) as raised:
        site_region.deploy_app("set-1", "boards", "sales", str(app_files))
    assert str(raised.value) == "Could not create app version for app upload. \nQuota reached None"
    app_id = registry.lists[APPS][0]["id"]
    assert messages(sdk_logs, "INFO") == [f"Creating boards/sales/v4/ (app id: {app_id})"]
    assert not site.console.requests_to(APP_AUTH)
