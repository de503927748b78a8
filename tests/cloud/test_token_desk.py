"""The console access-token manager, against the fake console over HTTP, HTTPS and a proxy."""

import base64
import json
import time

import jwt
import pytest
import requests

from norvanecore import token_desk
from norvanecore.api_k8s import K8sAuthToken
from norvanecore.token_desk import K8sTokenManager
from norvanecore.util import UnauthorizedError
from peers.console import AUTH_PATH, REFRESH_PATH

NO_TOKEN = (
    "There is no valid access token, refresh token, or username & password. Please restart the app to enter "
    "your credentials again. If you are using the SDK, please logout, and re-login to get a fresh access "
    "token."
)
EMAIL, PASSWORD = "ada@example.com", "correct horse"


@pytest.fixture(autouse=True)
def fresh_cache(monkeypatch):
    cache = {}
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", cache)
    return cache


def token(seconds_left, **claims):
    """A token whose expiry is exactly seconds_left after now (any signature: it is not checked)."""
    return jwt.encode({"exp": time.time() + seconds_left, **claims}, "k" * 32, algorithm="HS256")


@pytest.fixture
def user(console):
    return console.add_user(EMAIL, PASSWORD, username="ada")


def test_class_layout():
    names = [k for k in vars(K8sTokenManager) if not k.startswith("__")]
    assert names == [
        "access_token_cache",
        "logger",
        "DEFAULT_TOKEN_VALIDITY_SEC",
        "DEFAULT_MAX_TOKEN_VALIDITY_SEC",
        "hash",
        "_update_access_token_cache",
        "get_access_token",
        "_token_is_valid",
        "_get_api_url",
        "_get_new_access_token_with_refresh_token",
        "login_with_credentials",
    ]
    assert K8sTokenManager.__annotations__ == {"access_token_cache": dict[str, str]}
    assert (K8sTokenManager.DEFAULT_TOKEN_VALIDITY_SEC, K8sTokenManager.DEFAULT_MAX_TOKEN_VALIDITY_SEC) == (60, 300)
    assert K8sTokenManager.logger.name == "norvane.core"


@pytest.mark.parametrize(
    "given, stored", [("http://h", "http://h"), ("http://h/", "http://h"), ("http://h//", "http://h/"), ("/", "")]
)
def test_host_url_loses_one_trailing_slash(given, stored):
    assert K8sTokenManager(given).host_url == stored


def test_hash_and_fields():
    m = K8sTokenManager("H", "R", password="P")
    assert (m.refresh_token, m.email, m.password, m._access_token) == ("R", None, "P", None)
    assert m.hash == "H-R-None-P"
    assert K8sTokenManager("H").hash == "H-None-None-None"
    m.refresh_token = "R2"
    assert m.hash == "H-R2-None-P"  # recomputed at every use
    assert K8sTokenManager("h\udcff", email="e\udcff").hash == "h\udcff-None-e\udcff-None"


@pytest.mark.parametrize(
    "seconds_left, margin, valid",
    [
        (61, None, True),
        (60, None, False),
        (59, None, False),
        (10, 0, True),
        (-5, 0, False),
        (-5, -10, True),
        (250, 299, False),
        (300, 299, True),
    ],
)
def test_token_validity_margin(seconds_left, margin, valid):
    assert K8sTokenManager("H")._token_is_valid(token(seconds_left), margin) is valid


def test_token_validity_ignores_signature_and_other_claims():
    forged = jwt.encode({"exp": time.time() + 100, "nbf": time.time() + 1000}, "other-key-" * 7, algorithm="HS512")
    assert K8sTokenManager("H")._token_is_valid(forged) is True


@pytest.mark.parametrize(
    "tok, margin, error, message",
    [
        (token(1000), 300, AssertionError, "token_validity_sec must be under 300"),
        (token(1000), 301, AssertionError, "token_validity_sec must be under 300"),
        ("", None, AssertionError, "No token provided to check validity"),
        (None, None, AssertionError, "No token provided to check validity"),
        ("not a token", None, jwt.DecodeError, None),
        (jwt.encode({"sub": "x"}, "k" * 32), None, KeyError, "exp"),
    ],
)
def test_token_validity_errors(tok, margin, error, message):
    with pytest.raises(error) as info:
        K8sTokenManager("H")._token_is_valid(tok, margin)
    if message is not None:
        assert info.value.args == (message,)


def test_margin_bound_applies_only_to_a_held_token():
    held = K8sTokenManager("H", access_token=token(1000))
    with pytest.raises(AssertionError, match="^token_validity_sec must be under 300$"):
        held.get_access_token(300)
    assert held.get_access_token(299) == held._access_token
    assert held.get_access_token(0) == held._access_token
    with pytest.raises(UnauthorizedError) as info:
        K8sTokenManager("elsewhere").get_access_token(300)
    assert str(info.value) == NO_TOKEN


UNASKED_CALLS = {
    "host url": ("K8sTokenManager(Unaskable('H'))._get_api_url('auth/')", "H/console/api/auth/"),
    "token": ("K8sTokenManager('')._token_is_valid(Unaskable(token), 300)", "True"),
}
# The manager's checks under -O, all run in one child (optimized_checks).
OPTIMIZED_CHECKS = {
    "follow -O": """
        import time, jwt
        from norvanecore.token_desk import K8sTokenManager
        m = K8sTokenManager("")
        tok = jwt.encode({"exp": time.time() + 400}, "k" * 32)
        assert m._token_is_valid(tok, 300) is True
        assert m._token_is_valid(tok, 450) is False
        assert m._get_api_url("auth/") == "/console/api/auth/"
        m._access_token = ""
        m._update_access_token_cache()
        print(K8sTokenManager.access_token_cache)
    """,
    **{
        f"unasked {kind}": f"""
        import time, jwt
        from norvanecore.token_desk import K8sTokenManager
        class Unaskable(str):
            def __bool__(self):
                raise RuntimeError("truth value asked")
        token = jwt.encode({{"exp": time.time() + 400}}, "k" * 32)
        print({call})
    """
        for kind, (call, _) in UNASKED_CALLS.items()
    },
}


def test_assertions_follow_python_o(optimized_checks):
    result = optimized_checks["follow -O"].check()
    assert result.stdout.strip() == "{'-None-None-None': ''}"  # the empty token is stored, unchecked


@pytest.mark.parametrize("kind", UNASKED_CALLS, ids=list(UNASKED_CALLS))
def test_under_optimize_the_checked_values_are_not_asked_their_truth(optimized_checks, kind):
    run = optimized_checks[f"unasked {kind}"].check()
    shown = UNASKED_CALLS[kind][1]
    assert run.stdout.strip() == shown


def test_api_urls():
    assert K8sTokenManager("H/")._get_api_url("auth/") == "H/console/api/auth/"
    assert K8sTokenManager("H")._get_api_url("auth/refresh/") == "H/console/api/auth/refresh/"
    # Only one trailing "/" is cut from the stored host, yet the API path still follows one "/".
    manager = K8sTokenManager("H//")
    assert (manager.host_url, manager._get_api_url("auth/")) == ("H/", "H/console/api/auth/")
    with pytest.raises(AssertionError, match="^Host URL for token manager cannot be empty$"):
        K8sTokenManager("")._get_api_url("auth/")


# --- roads against the console --------------------------------------------------------------------------------------


def test_login_when_no_token_is_held(console, user, fresh_cache):
    m = K8sTokenManager(console.url + "/", email=EMAIL, password=PASSWORD)
    first_key = m.hash
    tok = m.get_access_token()
    assert jwt.decode(tok, console.secret, algorithms=["HS256"])["sub"] == "ada"
    [sent] = console.requests
    assert (sent.method, sent.target, sent.proxy) == ("POST", AUTH_PATH, False)
    assert sent.form == [("email", EMAIL), ("password", PASSWORD)]
    assert sent.content_type == "application/x-www-form-urlencoded"
    assert sent.header("Authorization") is None
    assert m.refresh_token == user
    assert fresh_cache == {first_key: tok}  # stored under the key of the login, which has changed since
    assert m.hash != first_key


def test_a_held_valid_token_needs_no_request(console):
    tok = console.issue_access("ada", lifetime=600)
    assert K8sTokenManager(console.url, "R", access_token=tok).get_access_token() == tok
    assert console.requests == []


def test_expired_token_is_refreshed_with_the_refresh_token_of_the_login(console, user):
    console.access_lifetime = 30  # below the margin: every token needs a refresh at once
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    first = m.get_access_token()
    second = m.get_access_token()
    assert second != first
    assert [r.path for r in console.requests] == [AUTH_PATH, REFRESH_PATH]
    assert console.requests[1].form == [("refresh", user)]
    assert m._access_token == second


def test_managers_with_equal_credentials_share_the_cache(console, user, fresh_cache):
    a = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    b = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    tok = a.get_access_token()
    assert b.get_access_token() == tok
    assert len(console.requests) == 1
    c = K8sTokenManager(console.url, access_token=tok)
    assert fresh_cache[c.hash] == tok  # a manager built with a token stores it


def test_the_stateless_flag_is_read_at_every_cache_use(console, fresh_cache, monkeypatch):
    from norvanecore.core_scope import core_scope_glbl

    held = console.issue_access("ada")
    monkeypatch.setattr(core_scope_glbl, "is_stateless", True)
    K8sTokenManager(console.url, access_token=held)
    assert fresh_cache == {}
    fresh_cache[K8sTokenManager(console.url).hash] = "cached"
    assert K8sTokenManager(console.url, access_token=held).get_access_token() == held
    monkeypatch.setattr(core_scope_glbl, "is_stateless", False)
    with pytest.raises(jwt.DecodeError):  # the cached text is taken and tested now
        K8sTokenManager(console.url).get_access_token()


def test_stateless_process_shares_nothing(run_python, console, user):
    result = run_python(
        f"""
        from norvanecore.token_desk import K8sTokenManager
        a = K8sTokenManager({console.url!r}, email={EMAIL!r}, password={PASSWORD!r})
        b = K8sTokenManager({console.url!r}, email={EMAIL!r}, password={PASSWORD!r})
        K8sTokenManager({console.url!r}, access_token="held")
        assert a.get_access_token() != b.get_access_token()
        print(K8sTokenManager.access_token_cache)
    """,
        env={"NVX_CORE_STATELESS": "TRUE"},
    ).check()
    assert result.stdout.strip() == "{}"
    assert [r.path for r in console.requests] == [AUTH_PATH, AUTH_PATH]


def test_expired_token_without_refresh_token_is_returned_as_it_is(console, user):
    old = token(-100)
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD, access_token=old)
    assert m.get_access_token() == old
    assert console.requests == []
    assert K8sTokenManager(console.url, access_token="").get_access_token() == ""


def test_refused_refresh_keeps_the_held_token(console, core_logs):
    old = token(-100)
    m = K8sTokenManager(console.url, "unknown-refresh", access_token=old)
    assert m.get_access_token() == old
    assert m._get_new_access_token_with_refresh_token() is False
    errors = [r.getMessage() for r in core_logs.records if r.levelname == "ERROR"]
    body = console.requests[0]
    assert body.form == [("refresh", "unknown-refresh")]
    assert errors[0].startswith(
        "Unable to get access token with refresh token. \nurl: "
        + console.url
        + "/console/api/auth/refresh/\n details: {"
    )
    with pytest.raises(UnauthorizedError, match="^There is no valid"):
        K8sTokenManager(console.url, "another-unknown-refresh").get_access_token()


@pytest.mark.parametrize(
    "status, accepted", [(200, True), (399, True), (600, True), (400, False), (401, False), (500, False), (599, False)]
)
def test_status_rule(console, status, accepted):
    new = token(1000)
    console.reply("POST", REFRESH_PATH, status=status, json={"access": new})
    m = K8sTokenManager(console.url, "R", access_token="old")
    assert m._get_new_access_token_with_refresh_token() is accepted
    assert m._access_token == (new if accepted else "old")


def test_accepted_refresh_without_a_usable_token(console):
    m = K8sTokenManager(console.url, "R")
    console.reply("POST", REFRESH_PATH, json={"access": ""})
    with pytest.raises(AssertionError, match="^Empty access token$"):
        m._get_new_access_token_with_refresh_token()
    assert m._access_token == ""
    console.reply("POST", REFRESH_PATH, json={"token": "x"})
    with pytest.raises(AssertionError, match="^No access token found in API response body$"):
        m._get_new_access_token_with_refresh_token()
    console.reply("POST", REFRESH_PATH, body=b"<html>", headers={"Content-Type": "text/html"})
    with pytest.raises(ValueError):
        m._get_new_access_token_with_refresh_token()
    with pytest.raises(AssertionError, match="^No refresh token provided$"):
        K8sTokenManager(console.url)._get_new_access_token_with_refresh_token()


@pytest.mark.parametrize(
    "email, reply, details",
    [
        (
            EMAIL,
            None,
            json.dumps(
                {"msg": "No active account found with the given credentials", "details": "authentication failed"}
            ),
        ),
        (
            None,
            None,
            json.dumps(
                {"msg": "No active account found with the given credentials", "details": "authentication failed"}
            ),
        ),
        (EMAIL, {"status": 500, "body": b"<html>down</html>"}, "<html>down</html>"),
        (EMAIL, {"status": 403, "json": ["x", 1]}, '["x", 1]'),
    ],
)
def test_refused_login(console, user, email, reply, details, core_logs):
    if reply:
        console.reply("POST", AUTH_PATH, **reply)
    m = K8sTokenManager(console.url, email=email, password="wrong")
    with pytest.raises(UnauthorizedError) as info:
        m.login_with_credentials()
    assert str(info.value) == f"Unable to get access token for {email}. \nDetails: {details}"
    assert console.requests[0].form == ([("email", email)] if email else []) + [("password", "wrong")]
    assert m._access_token is None
    assert not [r for r in core_logs.records if r.levelname == "ERROR"]


def test_login_records(console, user):
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    record = m.login_with_credentials()
    assert isinstance(record, K8sAuthToken)
    assert (record.refresh_token, record.access_token, record.username) == (user, m._access_token, "ada")
    assert m.refresh_token is None  # the caller copies it
    assert user not in repr(record) and record.access_token not in repr(record)

    console.reply("POST", REFRESH_PATH, json={"access": token(1000)})
    by_refresh = K8sTokenManager(console.url, refresh_token="mine").login_with_credentials()
    assert (by_refresh.refresh_token, by_refresh.username) == ("mine", None)
    assert console.requests[-1].path == REFRESH_PATH and console.requests[-1].form == [("refresh", "mine")]
    with pytest.raises(AssertionError, match="^If no password is provided, refresh token must be$"):
        K8sTokenManager(console.url, email=EMAIL).login_with_credentials()


def test_login_reply_with_a_token_that_is_not_text_keeps_it_out_of_the_error(console):
    # A console that sends its refresh token in another JSON form: the record refuses it, and the
    # error (which callers log) must not carry it.
    console.reply("POST", AUTH_PATH, json={"refresh": ["the-refresh-secret"], "access": token(1000)})
    with pytest.raises(ValueError) as info:
        K8sTokenManager(console.url, email=EMAIL, password=PASSWORD).login_with_credentials()
    assert "refresh_token" in str(info.value) and "the-refresh-secret" not in str(info.value)


def test_accepted_login_without_access(console):
    console.reply("POST", AUTH_PATH, json={"refresh": "r", "access": ""})
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    with pytest.raises(AssertionError, match="^Could not get access token$"):
        m.login_with_credentials()
    console.reply("POST", AUTH_PATH, json={"access": token(100)})
    with pytest.raises(KeyError):
        m.login_with_credentials()


def test_no_log_record_carries_a_secret(console, user, core_logs):
    console.access_lifetime = 30
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    tokens = [m.get_access_token(), m.get_access_token()]
    K8sTokenManager(console.url, "bogus-refresh-token", access_token=token(-5)).get_access_token()
    texts = [r.getMessage() for r in core_logs.records]
    assert "Will get a new access token using refresh token .." in texts
    assert "Received access token: .." in texts
    for secret in [PASSWORD, user, "bogus-refresh-token", *tokens]:
        assert not any(secret[-6:] in t for t in texts), secret


def test_settings_are_read_for_every_request(console, user, monkeypatch):
    calls = []

    class Settings:
        def get_requests_proxy_settings(self):
            calls.append(1)
            return [None, True]  # any pair of values, unpacked as Python unpacks it

    monkeypatch.setattr(token_desk, "core_settings_glbl", Settings())
    console.access_lifetime = 30
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    m.get_access_token()
    m.get_access_token()
    assert len(calls) == 2

    class Broken:
        def get_requests_proxy_settings(self):
            return (None,)

    monkeypatch.setattr(token_desk, "core_settings_glbl", Broken())
    with pytest.raises(ValueError, match="not enough values to unpack"):
        m.get_access_token()


@pytest.fixture
def console_proxy(console, settings_proxy_at):
    """The settings' proxy points at the fake console itself (user "proxy-user", password "proxy pw")."""
    settings_proxy_at(console.port)
    return console


def test_login_and_refresh_through_the_settings_proxy(console_proxy, user):
    console_proxy.access_lifetime = 30
    m = K8sTokenManager(console_proxy.url, email=EMAIL, password=PASSWORD)
    m.get_access_token()
    m.get_access_token()
    login, refresh = console_proxy.requests
    for sent, path in [(login, AUTH_PATH), (refresh, REFRESH_PATH)]:
        assert sent.proxy and sent.target == console_proxy.url + path and sent.path == path
        assert sent.proxy_authorization == "Basic " + base64.b64encode(b"proxy-user:proxy pw").decode()
    assert login.form == [("email", EMAIL), ("password", PASSWORD)]
    assert refresh.form == [("refresh", user)]


def test_login_and_refresh_over_tls(console_tls, user, monkeypatch):
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", console_tls.ca_file)
    console_tls.access_lifetime = 30
    m = K8sTokenManager(console_tls.tls_url, email=EMAIL, password=PASSWORD)
    m.get_access_token()
    m.get_access_token()
    assert [r.path for r in console_tls.requests] == [AUTH_PATH, REFRESH_PATH]


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_tls_certificate_is_checked_unless_the_settings_bypass_it(console_tls, user, monkeypatch):
    m = K8sTokenManager(console_tls.tls_url, email=EMAIL, password=PASSWORD)
    with pytest.raises(requests.exceptions.SSLError):
        m.get_access_token()
    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(type(core_settings_glbl), "network__bypass_ssl_verification", property(lambda self: True))
    assert m.get_access_token()


@pytest.mark.parametrize(
    "reply, error",
    [({"drop": True}, requests.exceptions.ConnectionError), ({"delay": 6}, requests.exceptions.ReadTimeout)],
)
def test_transport_failures_reach_the_caller(console, reply, error):
    console.reply("POST", REFRESH_PATH, json={"access": token(100)}, **reply)
    started = time.monotonic()
    with pytest.raises(error):
        K8sTokenManager(console.url, "R").get_access_token()
    assert time.monotonic() - started < 5.9
