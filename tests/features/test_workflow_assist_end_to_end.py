"""An Airflow task context run end to end: the worker configuration from the stand-in's variables, the worker file
and the DAG-run parameters names a region of the fake site (port 80) and its user; the real regions layer launches a
Kubernetes worker there (the fake console and the fake worker), uploads the DAG folder, runs the task file, polls it
and terminates the worker. A task that ends in error on the worker makes the run raise, so Airflow fails the task."""

import json
import os
import sys
import types

import pytest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "airflow_standin"))
sys.path.insert(0, os.path.join(here, "..", "transport"))
from process_helpers import hub  # noqa: E402,F401  (api_hub_glbl on its own cloud manager, its threads joined)
from standin_airflow import airflow  # noqa: E402,F401

from norvanecore.workflow_assist import workflows  # noqa: E402

UPLOADED_TO = "/home/ubuntu/norvane/upload"


@pytest.fixture
def site(region_site_port80, hub, monkeypatch):
    """The fake site on port 80 with the user ada, the hub's and the worker handle's sleeps only recorded, no
    access token cached and no node manager of ada's region left over; site.refresh is her refresh token."""
    from hub_nodes import Clock, remove

    from norvanecore import api_hub, worker_hub
    from norvanecore.region_hub import Region
    from norvanecore.token_desk import K8sTokenManager

    monkeypatch.setattr(api_hub, "time", Clock())
    monkeypatch.setattr(worker_hub, "time", Clock())
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    region_site_port80.refresh = region_site_port80.console.add_user("ada@example.com", "pw-ada", "ada")
    same_key = Region(
        url=region_site_port80.port80_url,
        email="ada@example.com",
        username="ada",
        refresh_token=region_site_port80.refresh,
    )
    remove(same_key.get_k8s_region())
    yield region_site_port80
    remove(same_key.get_k8s_region())


@pytest.mark.parametrize("states, failed", [(["RUNNING", "SUCCESS"], False), (["RUNNING", "ERROR"], True)])
def test_a_dag_task_runs_on_a_new_worker_of_the_configured_region(airflow, site, worker, tmp_path, states, failed):
    from peers.console_workers import Workers

    workers = Workers.of(site.console)
    workers.play_states("PENDING", "RUNNING")
    worker.task_states = states
    dag = tmp_path / "sales_dag"
    dag.mkdir()
    (dag / "extract.py").write_bytes(b"print('extract')\n")
    (dag / "extract_worker.json").write_text(json.dumps({"worker_size": "small"}))
    airflow.Variable.store = {
        "worker_image": "registry.example/worker:3.1",
        "email": "ada@example.com",
        "worker_size": "gpu-large",
    }
    context = {
        "dag": types.SimpleNamespace(folder=str(dag)),
        "task_instance": types.SimpleNamespace(task_id="extract"),
        "params": {"service_url": site.port80_url, "refresh_token": site.refresh, "log_level": "INFO"},
    }

    if failed:
        with pytest.raises(RuntimeError) as caught:
            workflows.run_airflow_task(**context)
        assert str(caught.value) == "Task extract.py ended in error on worker Worker-1001"
    else:
        assert workflows.run_airflow_task(**context) is None

    # The worker was launched with the file's size and the variable's image, as ada.
    [launch] = [r for r in site.console.requests if r.method == "POST" and r.path.endswith("workernode/workernode/")]
    form = dict(launch.form)
    assert form["worker_node_type"] == "small" and form["container_image"] == "registry.example/worker:3.1"
    # Ada's access came from the refresh token the DAG-run parameters carried.
    refreshes = [dict(r.form).get("refresh") for r in site.console.requests if r.path.endswith("auth/refresh/")]
    assert refreshes and set(refreshes) == {site.refresh}
    # The DAG folder went up whole; its task file ran from there.
    worker.wait_uploads(1)
    with open(worker.disk_path(UPLOADED_TO + "/sales_dag/extract.py"), "rb") as f:
        assert f.read() == b"print('extract')\n"
    [started] = worker.calls("RunTask")
    assert started.fields["task_file_path"] == UPLOADED_TO + "/sales_dag/extract.py"
    assert len(worker.calls("CheckTaskState")) == 2
    # Terminated however the task ended.
    [(instance_id, reason)] = workers.terminated
    assert reason == "sdk_requested"


def test_a_run_naming_another_service_url_sends_the_stored_refresh_token_nowhere(airflow, site, probe_server, tmp_path):
    dag = tmp_path / "sales_dag"
    dag.mkdir()
    (dag / "extract.py").write_bytes(b"print('extract')\n")
    airflow.Variable.store = {
        "service_url": site.port80_url,
        "refresh_token": site.refresh,
        "email": "ada@example.com",
        "worker_size": "small",
        "worker_image": "img:1",
    }
    context = {
        "dag": types.SimpleNamespace(folder=str(dag)),
        "task_instance": types.SimpleNamespace(task_id="extract"),
        "params": {"service_url": probe_server.url},
    }
    with pytest.raises(ValueError, match="^Refusing the run parameter 'service_url': "):
        workflows.run_airflow_task(**context)
    assert probe_server.requests == [] and site.console.requests == []
