"""A region's workflow deployment on the fake region site: the folder's files pushed into the workflow service's
repository under the user's name and the DAG key, through a manager of the region's own URL and refresh token;
the refused deployments and the missing token."""

import pytest

from peers import console_services
from worker_helpers import messages

KEY = "airflow-1"  # the site's workflow service, git key "git-a"
PUSH = "/console/api/git/push/"


@pytest.fixture
def services(site):
    return console_services.of(site.console)


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "dags"
    path.mkdir()
    (path / "etl.py").write_bytes(b"etl\n")
    return path


@pytest.mark.parametrize("dag_key, destination", [("etl", "ada/etl"), ("Nightly/Load", "ada/Nightly/Load")])
@pytest.mark.parametrize(
    "call",
    [
        lambda region, dag_key, path: region.deploy_workflow(KEY, dag_key, path),
        lambda region, dag_key, path: region.deploy_workflow(service_key=KEY, dag_key=dag_key, files_path=path),
        # Further arguments are ignored.
        lambda region, dag_key, path: region.deploy_workflow(KEY, dag_key, path, "more", verbose=True),
    ],
)
def test_the_files_go_to_the_users_folder_of_the_dag(
    site, site_region, services, folder, sdk_logs, call, dag_key, destination
):
    assert call(site_region, dag_key, str(folder)) is None
    [(fields, files)] = services.pushes
    assert fields == {"git_key": "git-a", "push_folder": destination}
    assert files == [("etl.py", b"etl\n")]
    assert messages(sdk_logs, "INFO") == ["Deploy workflow files finished."]
    # The manager signs in with the region's refresh token, not through the region's own gateway.
    [refresh] = site.console.requests_to("/console/api/auth/refresh/")
    assert dict(refresh.form) == {"refresh": site_region.refresh_token}


@pytest.mark.parametrize("given", [(), (None,), ("",)])
def test_no_folder_deploys_the_working_folder(site, site_region, services, folder, monkeypatch, given):
    monkeypatch.chdir(folder)
    site_region.deploy_workflow(KEY, "etl", *given)
    [(_, files)] = services.pushes
    assert files == [("etl.py", b"etl\n")]


@pytest.mark.parametrize(
    "service_key, script, message",
    [
        ("no-such-service", None, "Could not deploy workflow files. \nService with key : no-such-service not found"),
        (
            KEY,
            {"status": 500, "json": {"msg": "repository locked", "details": "try later"}},
            "Could not deploy workflow files. \nCould not push files to git\nrepository locked\nDetails: try later",
        ),
    ],
)
def test_a_refused_deployment_raises_the_managers_words(
    site, site_region, folder, sdk_logs, service_key, script, message
):
    if script is not None:
        site.console.reply("POST", PUSH, **script)
    with pytest.raises(SystemError) as caught:
        site_region.deploy_workflow(service_key, "etl", str(folder))
    assert str(caught.value) == message
    assert messages(sdk_logs, "INFO") == []


@pytest.mark.parametrize("refresh_token", [None, ""])
def test_a_region_without_a_refresh_token_contacts_nothing(site, site_region, folder, refresh_token):
    site_region.refresh_token = refresh_token
    with pytest.raises(AssertionError) as caught:
        site_region.deploy_workflow(KEY, "etl", str(folder))
    assert str(caught.value) == "Could not get Refresh token"
    assert site.console.requests == []


# The workflow token check under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "token truth": """
        from norvanecore.core_spec import OPResult
        from norvanecore import region_hub

        class Token:
            def __bool__(self):
                raise RuntimeError("asked")

        class Manager:
            def deploy_workflow(self, **kwargs):
                return OPResult(success=True)

        class Factory:
            @staticmethod
            def create(host_url, refresh_token):
                print("token", type(refresh_token).__name__)
                return Manager()

        region_hub.WorkflowDeployMgrFactory = Factory
        region = region_hub.Region(url="http://console.example", username="ada")
        region.refresh_token = Token()
        print(region.deploy_workflow("k", "d", "."))
    """,
}


def test_under_optimisation_the_token_is_not_asked_for_its_truth(optimized_checks):
    # A skipped assert never evaluates its test: the token goes to the manager as it is.
    run = optimized_checks["token truth"].check()
    printed = [line for line in run.stdout.splitlines() if not line.startswith("{")]  # log lines are JSON
    assert printed == ["token Token", "None"]
