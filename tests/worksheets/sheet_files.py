"""What the worksheet file tests share: a worksheet with a frame, steps and activity, the members of a saved
file read back with zipfile, and a Kubernetes worker record on the fake worker for the worker roads."""

import base64
import json
import zipfile

import pandas as pd
import pytest
from gateway_helpers import Tokens
from process_helpers import hub  # noqa: F401  (api_hub_glbl on its own cloud manager, its refills joined)

TOKEN = "tok-5f1c9e-secret"


def frame(rows, offset=0):
    return pd.DataFrame(
        {
            "id": range(offset, offset + rows),
            "name": [f"n{i}" for i in range(offset, offset + rows)],
            "score": [i / 4 for i in range(offset, offset + rows)],
        }
    )


def local_step(kind, path):
    from norvanecore.api_base import LocalDatasetConnConf
    from norvanecore.steps import Step, StepParam

    return Step(kind, {StepParam.CONN_CONF: LocalDatasetConnConf(file_path=path)})


def predict_step(token=TOKEN):
    from norvanecore.steps import Step, StepParam, StepType

    return Step(
        StepType.PREDICT_API,
        {StepParam.PREDICT_API_URL: "https://models.example/v1/predict", StepParam.PREDICT_API_TOKEN: token},
    )


def members(path):
    """{member name: bytes} of a worksheet file."""
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def document_text(path):
    """The worksheet record's JSON text as the file holds it (base64 twice)."""
    return base64.b64decode(base64.b64decode(members(path)["meta_data"])).decode("utf-8")


def document(path):
    return json.loads(document_text(path))


_numbers = iter(range(1, 10_000))


@pytest.fixture
def worker_node(worker, hub, monkeypatch):
    """A Kubernetes worker record on the fake worker's TLS port (its processes are reached there), with a name
    of its own per test, so each test has fresh staging and mirror folders."""
    from norvanecore.cloud_spec import K8sCloudMachine
    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
    name = f"wk-{next(_numbers)}"
    return K8sCloudMachine(None, name, None, f"uuid-{name}", name, "127.0.0.1", Tokens(), port=worker.tls_port)
