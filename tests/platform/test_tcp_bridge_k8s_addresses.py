"""Addresses of worker services on Kubernetes regions: the host and path forms, the scheme from the record's
port, the suffix with one leading "/" dropped, the token placeholder for Jupyter only, and the service segment."""

import pytest

from norvanecore.cloud_spec import CloudMachine, K8sCloudMachine
from norvanecore.tcp_bridge import TCPBridge


class Node:
    """Only the three fields the addresses read."""

    def __init__(self, port=443, instance_id="I", dns_address="D"):
        self.port, self.instance_id, self.dns_address = port, instance_id, dns_address


@pytest.mark.parametrize(
    "svc_name, port, url_suffix, token, expected",
    [
        ("jupyter_lab", 443, "", True, "https://D/wn/I/jupyter/?token={token}"),
        ("jupyter_lab", 443, "/lab/tree?reset", True, "https://D/wn/I/jupyter/lab/tree?reset&token={token}"),
        ("jupyter_lab", 443, "", False, "https://D/wn/I/jupyter/"),
        ("sparkui", 443, "", False, "https://sparkui-wn-I.D/"),
        ("spark-history", 443, "", False, "https://sparkui-wn-I.D/"),
        ("vscode", 443, "", True, "https://vscode-wn-I.D/"),
        ("mlflow", 80, "", False, "http://mlflow-wn-I.D/"),
        ("streamlit", 8080, "app?x=1", False, "http://streamlit-wn-I.D/app?x=1"),
        ("my-jupyter", 443, "", True, "https://D/wn/I/jupyter/"),  # the segment, no token query
        ("Jupyter", 443, "", True, "https://D/wn/I/jupyter/"),
        ("jupyter_lab", 443, "?a=1", True, "https://D/wn/I/jupyter/?a=1&token={token}"),
        ("jupyter_lab", 443, "//x", False, "https://D/wn/I/jupyter//x"),  # one "/" only
        ("Spark", 443, "", False, "https://D/wn/I//"),  # another case: the path form
        ("MLflow", 443, "run", False, "https://D/wn/I//run"),
    ],
)
def test_addresses(svc_name, port, url_suffix, token, expected):
    assert TCPBridge.generate_ext_svc_url(svc_name, Node(port), url_suffix, token) == expected


@pytest.mark.parametrize(
    "svc_name, url_suffix, expected",
    [
        ("jupyter_lab", "", "https://console.example/wn/I/jupyter/"),
        ("sparkui", "", "https://sparkui-wn-I.console.example/"),
        ("vscode", "/x", "https://vscode-wn-I.console.example/x"),
        ("jupyter_lab", "//x", "https://console.example/wn/I/jupyter//x"),
    ],
)
@pytest.mark.parametrize("dns", ["console.example", "console.example/", "console.example//"])
def test_a_console_host_written_with_a_trailing_slash(svc_name, url_suffix, expected, dns):
    # A Kubernetes worker's host is its console's, as the console address was given ("https://console.example/").
    assert TCPBridge.generate_ext_svc_url(svc_name, Node(dns_address=dns), url_suffix) == expected


def test_keywords_defaults_and_a_real_machine_record():
    node = K8sCloudMachine(None, "wk-1", None, "u", "n", "region.example.com", None)
    assert (
        TCPBridge.generate_ext_svc_url(svc_name="jupyter_lab", node=node, token_auth_required=True)
        == "https://region.example.com/wn/wk-1/jupyter/?token={token}"
    )
    assert TCPBridge.generate_ext_svc_url("mlflow", Node(port="443", instance_id=7)) == "http://mlflow-wn-7.D/"
    assert issubclass(K8sCloudMachine, CloudMachine)


@pytest.mark.parametrize(
    "svc_name, segment",
    [
        ("jupyter_lab", "jupyter"),
        ("My-JupyterLab", "jupyter"),
        ("mlflow", ""),
        ("SparkUI", ""),
        ("streamlit", ""),
        ("VSCode", ""),
        ("jupyter-vscode", "jupyter"),
    ],
)
def test_service_segment(svc_name, segment):
    assert TCPBridge.get_k8s_ext_service_suffix(svc_name=svc_name) == segment


@pytest.mark.parametrize(
    "call",
    [
        lambda: TCPBridge.get_k8s_ext_service_suffix("Dashboard"),
        lambda: TCPBridge.generate_ext_svc_url("Dashboard", Node()),
    ],
)
def test_an_unknown_service_is_not_implemented(call):
    with pytest.raises(NotImplementedError) as info:
        call()
    assert str(info.value) == "dashboard not implemented"
