"""The in-cluster child run: the child sees itself inside the cluster, and its requests to a service's
in-cluster address go through the settings proxy to the hosting fake."""

from cluster_child import cluster_run, reported
from peers.hosting import Reply


def test_a_child_inside_the_cluster_reaches_the_fake_through_the_settings_proxy(run_python, hosting):
    hosting.script("GET", "/ns-app/v2/", Reply(200, {"app_id": 7}), query="nvx_sys_task=meta")
    run = cluster_run(
        run_python,
        hosting.proxy.port,
        """
        import requests
        from norvanecore.core_scope import core_scope_glbl as scope
        report([scope.is_k8s, scope.k8s_host_list, scope.k8s_namespace])
        proxies, verify = _settings.get_requests_proxy_settings()
        answer = requests.get("http://nvx-svc-app-7.team-a.svc.cluster.local:8000/ns-app/v2/?nvx_sys_task=meta",
                              proxies=proxies, verify=verify, timeout=10)
        report([answer.status_code, answer.json()])
    """,
        hosts=" K8s.Example.com:443 ,other.example",
        namespace="team-a",
    ).check()
    assert reported(run) == [[True, ["k8s.example.com:443", "other.example"], "team-a"], [200, {"app_id": 7}]]
    (seen,) = hosting.requests
    assert (seen.proxy, seen.target) == (
        True,
        "http://nvx-svc-app-7.team-a.svc.cluster.local:8000/ns-app/v2/?nvx_sys_task=meta",
    )
    assert hosting.proxy.requests[0].authorization is not None
