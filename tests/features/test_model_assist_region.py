"""The models facade end to end on the fake region site: a user signs in, the region becomes the default, and the
facade deploys a model folder and gets model session tokens through it; where no region is configured, or the
default names none, the registry's own refusal reaches the caller."""

import pytest

import norvanecore.model_host_gateway as model_gateway
from norvanecore.core_scope import core_scope_glbl
from norvanecore.model_assist import models
from peers.console_registry import MODEL_AUTH, MODEL_DEPLOYMENTS, MODEL_PREFIXES, MODELS, Registry
from peers.hosting import Reply

UPLOAD = "/sales/m1/v1/"
MODEL_API = "/pre/m1/v3/predict"


@pytest.fixture
def default_region(region_site, settings_home, monkeypatch, fake_clock):
    """The user ada signed in to the fake site by regions.login in a home of the test's own, her region made the
    default and none remembered (so the current region is the default one); the model gateway outside the cluster
    without pauses. The session's home and settings come back afterwards."""
    from norvanecore.region_hub import regions

    monkeypatch.setattr(core_scope_glbl, "is_k8s", False)
    fake_clock(model_gateway)
    region_site.console.add_user("ada@example.com", "pw-ada", "ada")
    region = regions.login(region_site.url, "ada@example.com", "pw-ada")
    assert regions.set_default_region(region.key)
    monkeypatch.setattr(regions, "_regions__last_region", None)
    return region


@pytest.fixture
def registry(region_site):
    return next(g for g in region_site.console.groups if isinstance(g, Registry))


@pytest.fixture
def model_files(tmp_path):
    folder = tmp_path / "model"
    folder.mkdir()
    (folder / "model.json").write_text('{"name": "m1"}')
    return folder


@pytest.mark.parametrize("from_cwd", [False, True])
def test_a_model_folder_is_deployed_through_the_default_region(
    region_site, default_region, registry, model_files, monkeypatch, from_cwd
):
    registry.add(MODEL_PREFIXES, key="pk-1", prefix="sales")
    registry.add(
        MODEL_DEPLOYMENTS,
        key="dk-1",
        name="small",
        worker_type="cpu",
        scaling="none",
        startup_script=False,
        custom_image="",
    )
    region_site.hosting.script("POST", UPLOAD, Reply(200, "stored"), query="upload_model=true")
    if from_cwd:
        monkeypatch.chdir(model_files)  # no model_dir: the region takes the working folder
        assert models.deploy("dk-1", "sales", "m1") is None
    else:
        assert models.deploy("dk-1", "sales", "m1", str(model_files), "ignored", extra=1) is None
    [upload] = [r for r in region_site.hosting.requests if r.path == UPLOAD]
    assert [(p.filename, p.data) for p in upload.parts] == [("model.json", b'{"name": "m1"}')]
    assert [m["name"] for m in registry.lists[MODELS]] == ["m1"]


def test_a_refused_deployment_stage_reaches_the_caller_and_nothing_is_uploaded(
    region_site, default_region, registry, model_files
):
    # No model prefix "sales" on the console: the deployment stops before any version or upload.
    with pytest.raises(SystemError):
        models.deploy("dk-1", "sales", "m1", str(model_files))
    assert region_site.hosting.requests == [] and registry.lists[MODELS] == []


@pytest.mark.parametrize("for_upload, sent", [(None, "False"), (False, "False"), (True, "True")])
def test_a_model_session_token_comes_from_the_default_regions_console(
    region_site, default_region, registry, for_upload, sent
):
    registry.add(MODELS, id=17, name="m1", model_prefix={"key": "pk", "prefix": "pre"}, model_versions=[])
    region_site.hosting.script("GET", MODEL_API, Reply(200, {}, [("x-nvx-model-id", "17")]))
    api_url = region_site.url + MODEL_API
    token = models.get_session_token(api_url) if for_upload is None else models.get_session_token(api_url, for_upload)
    assert registry.tokens == [(MODEL_AUTH, "17", sent, token)] and token.startswith("model-token-")


def test_a_default_key_that_names_no_region_is_the_registrys_connection_error(region_site, default_region):
    from norvanecore.core_settings import core_settings_glbl

    core_settings_glbl.k8s__default_region_key = "nobody@example.org"
    for call in (lambda: models.deploy("dk-1", "sales", "m1"), lambda: models.get_session_token("http://x/")):
        with pytest.raises(ConnectionError, match="^Could not locate region: nobody@example.org. Please verify"):
            call()
    assert region_site.hosting.requests == []


def test_with_no_region_configured_the_registrys_refusal_comes_through(run_python):
    run = run_python("""
        from norvanecore.model_assist import models
        for call in (lambda: models.deploy("dk-1", "sales", "m1"), lambda: models.get_session_token("http://x/")):
            try:
                call()
            except SystemError as e:
                print(e)
    """).check()
    assert (
        run.stdout.splitlines()
        == ["No region key provided and the default cannot be located. Please consider reconfiguring"] * 2
    )
