"""The fake console records the wire as it was sent; later tests rely on each field."""

import requests


def test_records_the_raw_target_query_form_and_headers(console):
    tok = console.issue_access("ada")
    console.reply("GET", "//console/api/x/", json={"ok": 1})
    reply = requests.get(
        console.url + "//console/api/x/?b=2&a=1&a=",
        data=[("z", "1"), ("y", "é")],
        headers={"Authorization": "Bearer " + tok, "X-Trace": "t"},
        timeout=5,
    )
    assert (reply.status_code, reply.json()) == (200, {"ok": 1})
    [sent] = console.requests
    assert (sent.method, sent.target, sent.path) == ("GET", "//console/api/x/?b=2&a=1&a=", "//console/api/x/")
    assert sent.query == [("b", "2"), ("a", "1"), ("a", "")]
    assert sent.form == [("z", "1"), ("y", "é")]
    assert sent.header("x-trace") == "t" and not sent.proxy


def test_records_multipart_parts(console):
    tok = console.issue_access("ada")
    requests.post(
        console.url + "/up/",
        headers={"Authorization": "Bearer " + tok},
        timeout=5,
        files=[("file", ("a.csv", b"x,y\n1,2\n", "text/csv")), ("meta", (None, b"{}"))],
    )
    [sent] = console.requests
    assert [(p.name, p.filename, p.data) for p in sent.parts] == [
        ("file", "a.csv", b"x,y\n1,2\n"),
        ("meta", None, b"{}"),
    ]
    assert ("Content-Type", "text/csv") in sent.parts[0].headers


def test_bearer_tokens_are_checked_off_the_token_paths(console):
    url = console.url + "/console/api/workers/"
    assert requests.get(url, timeout=5).status_code == 401
    expired = console.issue_access("ada", lifetime=-10)
    assert requests.get(url, headers={"Authorization": "Bearer " + expired}, timeout=5).status_code == 401
    fresh = console.issue_access("ada")
    assert requests.get(url, headers={"Authorization": "Bearer " + fresh}, timeout=5).status_code == 404
    assert requests.post(console.url + "/console/api/auth/", json={"email": "a"}, timeout=5).status_code == 415


def test_a_worker_is_terminated_or_refused_with_msg_and_details(console):
    from peers.console_workers import WORKERS, Workers

    workers = Workers.of(console)
    workers.add_worker(instance_id="wn-1", name="pod-1", state="RUNNING")
    headers = {"Authorization": "Bearer " + console.issue_access("ada")}

    def delete(instance_id):
        reply = requests.delete(
            f"{console.url}{WORKERS}{instance_id}/?stop_reason=sdk_requested", headers=headers, timeout=5
        )
        return reply.status_code, reply.json()

    workers.refuse_terminate("Busy", "draining", status=409)
    assert delete("wn-1") == (409, {"msg": "Busy", "details": "draining"})
    assert workers.refused == [("wn-1", "sdk_requested")] and len(workers.workers) == 1
    workers.terminate_refusal = None
    assert delete("wn-1") == (200, {"instance_id": "wn-1", "state": "TERMINATING"})
    assert workers.terminated == [("wn-1", "sdk_requested")] and workers.workers == []
    status, body = delete("wn-1")
    assert status == 404 and body["msg"] == "Worker not found"
