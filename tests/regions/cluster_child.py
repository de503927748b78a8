"""In-cluster runs of the deployment gateways, in a child interpreter.

core_scope fixes `is_k8s` and `k8s_host_list` when it is first imported, so a run "inside the cluster" starts
a fresh interpreter with KUBERNETES_SERVICE_HOST, NVX_K8S_HOSTS and NVX_NAMESPACE set. The child's settings
proxy is pointed at the hosting fake's recording proxy, which forwards the in-cluster "http://nvx-svc-...:8000"
addresses to the fake: no name is resolved. The child's code calls `report(value)` for what the test reads
back (JSON, `repr` for anything else), in order, through `reported(run)`.
"""

import json
import textwrap

PRELUDE = """\
import json as _json
from norvanecore.core_settings import core_settings_glbl as _settings
for _name, _value in zip(("network__proxy_host", "network__proxy_port", "network__proxy_user", "network__proxy_pwd"),
                         ("127.0.0.1", {port!r}, "proxy-user", "proxy pw")):
    setattr(_settings, _name, _value)
def report(value):
    print("=>" + _json.dumps(value, default=repr), flush=True)
"""


def cluster_run(
    run_python, proxy_port: int, code: str, hosts: str = "k8s.example.com", namespace="nvx-ns", env: dict | None = None
):
    """Runs `code` inside a pretend cluster: NVX_K8S_HOSTS = `hosts` (as the variable's text), NVX_NAMESPACE =
    `namespace` (None: unset), the settings proxy at 127.0.0.1:proxy_port; `env` adds or removes (None) more.
    Returns run_python's PythonRun."""
    child_env = {"KUBERNETES_SERVICE_HOST": "10.96.0.1", "NVX_K8S_HOSTS": hosts, "NVX_NAMESPACE": namespace}
    child_env.update(env or {})
    return run_python(PRELUDE.format(port=str(proxy_port)) + textwrap.dedent(code), env=child_env)


def reported(run) -> list:
    """The values the child reported, in order."""
    return [json.loads(line[2:]) for line in run.stdout.splitlines() if line.startswith("=>")]
