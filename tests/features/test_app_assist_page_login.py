"""The user's login on an app page, end to end: the recording Streamlit stand-in carries the request (the fake
region site as its Origin, the console's refresh-token cookie), a real Region asks the fake console for an app
session token, which the console signs RS256 with a key pair made here, and real PyJWT verifies it with the
public key of NVX_JWT_PUBLIC_KEY. Also: the session record's states, the origin and cookie scans, the refusal of
an origin that is not a site of the region, the token rules in order, the redirect to the console's login page
and the log lines, which never hold a whole token."""

import base64
import datetime
import html
import time

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from norvanecore import app_assist
from norvanecore.app_assist import NvxStSession, StHelper
from norvanecore.core_scope import core_scope_glbl
from peers.console import REFRESH_PATH
from peers.console_registry import APP_AUTH, APPS, Registry
from streamlit_standin import StopRun, st_page  # noqa: F401  (the fixture)

ISSUER = "https://console.region.example/"
APP_ID = 42
NOT_A_SITE = "Web socket origin is not a site of this region. Please re-install the app."


def key_pair():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    public = key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    return private, public


@pytest.fixture(scope="module")
def keys():
    """The console's signing key pair, and another one that signs for no one here."""
    return {"console": key_pair(), "foreign": key_pair()}


@pytest.fixture
def clock(stopped_datetime):
    """The module's local time, stopped at the real now (PyJWT checks expiry on the real clock)."""
    return stopped_datetime(app_assist, at=datetime.datetime.now().replace(microsecond=0))


@pytest.fixture
def app(st_page, region_site, keys, clock, monkeypatch):
    """App 42 of the fake region site, served from it: the verification key, issuer and app id in the
    environment (the cached key forgotten), the site's host the region's only one, the console's user ada with
    her refresh token, and the console signing her app tokens."""
    from norvanecore.token_desk import K8sTokenManager

    public = keys["console"][1]
    monkeypatch.setenv("NVX_JWT_PUBLIC_KEY", base64.b64encode(public).decode())
    monkeypatch.setenv("NVX_JWT_ISSUER", ISSUER)
    monkeypatch.setenv("NVX_APP_ID", str(APP_ID))
    monkeypatch.setenv("NVX_PRIMARY_PROTOCOL", "http")
    for name in ("NVX_APPHOST", "NVX_APP_PREFIX", "NVX_APP_NAME", "NVX_APP_VERSION"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(core_scope_glbl, "_jwt_public_key", None)
    monkeypatch.setattr(core_scope_glbl, "k8s_host_list", [f"127.0.0.1:{region_site.port}"])
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    registry = next(g for g in region_site.console.groups if isinstance(g, Registry))
    registry.add(APPS, id=APP_ID, name="forecast", app_prefix={"key": "pk", "prefix": "sales"}, app_versions=[])
    registry.add(APPS, id=41, name="other", app_prefix={"key": "pk", "prefix": "sales"}, app_versions=[])
    registry.sign_app_tokens(keys["console"][0], ISSUER)

    class App:
        st = st_page
        site = region_site
        console = region_site.console
        refresh = region_site.console.add_user("ada@example.com", "pw-ada", "ada")
        signing = registry

        @staticmethod
        def request(headers=None, cookies=None, path="/sales/forecast/v3/"):
            if headers is None:
                headers = {"Host": "h", "Origin": region_site.url}
            if cookies is None:
                cookies = {"csrftoken": "c", "refresh_token": App.refresh}
            st_page.request({**headers, "x-nvx-path": path} if path else headers, cookies)

    return App


def token(keys, signer="console", algorithm="RS256", **claims):
    """A token of the test's own: claims as given, a claim of value None left out."""
    claims = {k: v for k, v in claims.items() if v is not None}
    secret = keys[signer][0]
    return jwt.encode(claims, secret, algorithm=algorithm)


def future(seconds=600):
    return int(time.time() + seconds)


def issued(app):
    return [t for path, _, _, t in app.signing.tokens if path == APP_AUTH]


# --- a login, end to end -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "admin_claim, is_admin", [(None, False), (True, True), ("TRUE", True), ("yes", False), (False, False)]
)
def test_a_page_logs_its_user_in_with_a_verified_token_from_the_console(app, keys, admin_claim, is_admin):
    app.signing.sign_app_tokens(keys["console"][0], ISSUER, admin=admin_claim)
    app.request()
    assert StHelper.secure_page("Forecast") is None
    record = app.st.session_state.nvx_session
    [given] = issued(app)
    assert isinstance(record, NvxStSession) and record.access_token == given
    assert record.expiry_date == datetime.datetime.fromtimestamp(
        jwt.decode(given, options={"verify_signature": False})["exp"]
    )
    assert record.is_admin is is_admin and StHelper.user_is_admin() is is_admin
    [refresh] = app.console.requests_to(REFRESH_PATH)
    assert dict(refresh.form) == {"refresh": app.refresh}
    [ask] = app.console.requests_to(APP_AUTH)
    assert dict(ask.form) == {"app_id": "42", "upload": "False"}
    assert not app.st.of("error") and not app.st.of("write")


@pytest.mark.parametrize(
    "admin_claim, shown", [(True, []), (None, ["You must have administrative permissions to view this page."])]
)
def test_an_admin_page_admits_only_an_admin_of_the_app(app, keys, admin_claim, shown):
    app.signing.sign_app_tokens(keys["console"][0], ISSUER, admin=admin_claim)
    app.request()
    if shown:
        with pytest.raises(StopRun):
            StHelper.secure_page(must_be_admin=True)
    else:
        StHelper.secure_page(must_be_admin=True)
    assert [c[1] for c in app.st.of("error")] == shown
    assert "nvx_session" in app.st.session_state  # a signed-in non-admin keeps the record


# --- the session record --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "expires_in, is_admin, must_be_admin, outcome",
    [
        (0, True, True, "kept"),  # valid up to and including its expiry
        (3600, False, False, "kept"),
        (3600, False, True, "admin error"),  # no console call before the admin gate
        (-1, True, False, "replaced"),  # expired: a new login replaces it
    ],
)
def test_a_session_record_spares_the_console_until_it_expires(app, clock, expires_in, is_admin, must_be_admin, outcome):
    old = NvxStSession("old-session-token", clock.at + datetime.timedelta(seconds=expires_in), is_admin)
    app.st.session_state.nvx_session = old
    app.request()
    if outcome == "admin error":
        with pytest.raises(StopRun):
            StHelper.secure_page(must_be_admin=must_be_admin)
        assert [c[1] for c in app.st.of("error")] == ["You must have administrative permissions to view this page."]
    else:
        StHelper.secure_page(must_be_admin=must_be_admin)
    kept = app.st.session_state.nvx_session
    if outcome == "replaced":
        assert kept is not old and kept.access_token == issued(app)[0]
    else:
        assert kept is old and app.console.requests == []


def test_an_expired_record_without_a_cookie_redirects_and_stays(app, clock):
    old = NvxStSession("old-session-token", clock.at - datetime.timedelta(seconds=1), True)
    app.st.session_state.nvx_session = old
    app.request(cookies={})
    with pytest.raises(StopRun):
        StHelper.secure_page()
    assert app.st.session_state.nvx_session is old and app.console.requests == []
    assert app.st.calls[-1] == ("stop",)


# --- origin and cookie scans ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "headers",
    [
        {"Host": "h", "ORIGIN": "{site}"},
        {"Origin": "", "origin": "{site}"},  # an empty origin header is passed over
        {"origin": "{site}", "Origin": "http://evil.example"},  # the first non-empty one wins
    ],
)
def test_the_first_non_empty_origin_header_in_any_case_is_the_region(app, headers):
    app.request({k: v.format(site=app.site.url) for k, v in headers.items()})
    StHelper.secure_page()
    assert app.st.session_state.nvx_session.access_token == issued(app)[0]


@pytest.mark.parametrize(
    "cookies, sent",
    [
        ({"refresh_token": "{a}"}, "{a}"),
        ({"  refresh_token_nvx ": "{a}"}, "{a}"),  # blanks around, more after: it counts
        ({"session": "x", "refresh_token_a": "{a}", "refresh_token_b": "{b}"}, "{a}"),
        ({"refresh_token_b": "{b}", "refresh_token": "{a}"}, "{b}"),
    ],
)
def test_the_first_refresh_token_cookie_is_sent_to_the_console(app, cookies, sent):
    tokens = {"a": app.refresh, "b": app.console.add_user("bo@example.com", "pw-bo", "bo")}
    app.request(cookies={k: v.format(**tokens) for k, v in cookies.items()})
    StHelper.secure_page()
    [refresh] = app.console.requests_to(REFRESH_PATH)
    assert dict(refresh.form)["refresh"] == sent.format(**tokens)
    assert "nvx_session" in app.st.session_state


def test_a_refresh_token_the_console_does_not_know_is_refused_and_nothing_is_kept(app):
    from norvanecore.util import UnauthorizedError

    app.request(cookies={"refresh_token": "refresh-unknown"})
    with pytest.raises(UnauthorizedError):
        StHelper.secure_page()
    assert app.console.requests_to(APP_AUTH) == [] and "nvx_session" not in app.st.session_state


@pytest.mark.parametrize(
    "origin, hosts, protocol, message",
    [
        (None, None, "http", "Could not locate web socket origin. Please re-install the app."),
        ("", None, "http", "Could not locate web socket origin. Please re-install the app."),
        ("http://127.0.0.1:1", None, "http", NOT_A_SITE),  # another port
        ("{site}", None, "https", NOT_A_SITE),  # another scheme
        ("{site}", [], "http", NOT_A_SITE),  # no host is trusted
        ("http://{host}@evil.example", None, "http", NOT_A_SITE),  # a user part: the host is evil.example
        ("null", None, "http", NOT_A_SITE),
        ("http://[::1", None, "http", NOT_A_SITE),  # does not parse
    ],
)
def test_the_refresh_token_goes_to_no_origin_but_a_site_of_the_region(
    app, monkeypatch, origin, hosts, protocol, message
):
    host = f"127.0.0.1:{app.site.port}"
    monkeypatch.setenv("NVX_PRIMARY_PROTOCOL", protocol)
    if hosts is not None:
        monkeypatch.setattr(core_scope_glbl, "k8s_host_list", hosts)
    headers = {"Host": host} if origin is None else {"Origin": origin.format(site=app.site.url, host=host)}
    app.request(headers)
    with pytest.raises(SystemError) as failure:
        StHelper.secure_page()
    assert str(failure.value) == message
    assert app.console.requests == [] and "nvx_session" not in app.st.session_state


def test_a_region_host_is_trusted_in_any_case_and_the_scheme_as_configured(app, monkeypatch):
    monkeypatch.setattr(core_scope_glbl, "k8s_host_list", ["other.example", f"localhost:{app.site.port}"])
    monkeypatch.setenv("NVX_PRIMARY_PROTOCOL", "HTTP")
    app.request({"Origin": f"HTTP://LocalHost:{app.site.port}"})  # localhost is 127.0.0.1 here
    StHelper.secure_page()
    assert "nvx_session" in app.st.session_state and len(app.console.requests_to(APP_AUTH)) == 1


# --- refusals through the login ------------------------------------------------------------------------------


def test_a_refused_token_request_is_the_regions_connection_error(app):
    app.console.reply("GET", APP_AUTH, status=403, json={"msg": "Not allowed", "details": "no access"})
    app.request()
    with pytest.raises(ConnectionError, match="^Could not get token: "):
        StHelper.secure_page()
    assert "nvx_session" not in app.st.session_state


@pytest.mark.parametrize("reply", [{"token": ""}, {"token": None}])
def test_an_empty_token_is_the_permission_error_page(app, reply):
    app.console.reply("GET", APP_AUTH, json=reply)
    app.request()
    with pytest.raises(StopRun):
        StHelper.secure_page()
    assert [c[1] for c in app.st.of("error")] == [
        "You do not have permission to use this application. Please contact your admin to request."
    ]
    assert "nvx_session" not in app.st.session_state


def test_an_empty_token_page_whose_stop_returns_ends_in_the_circuit_breaker(app):
    app.console.reply("GET", APP_AUTH, json={"token": ""})
    app.request()
    app.st.stop_returns = 1
    with pytest.raises(SystemError, match="circuit breaker"):
        StHelper.secure_page()
    assert "nvx_session" not in app.st.session_state


@pytest.mark.parametrize(
    "claims, reason",
    [
        ({"app_id": 41}, "Access token gives permission to another app"),
        ({"iss": "https://elsewhere.example/"}, "API access JWT token has wrong issuer (iss)"),
    ],
)
def test_a_token_the_check_refuses_is_logged_and_a_connection_error(app, keys, every_log, claims, reason):
    foreign = token(keys, **{"iss": ISSUER, "exp": future(), "app_id": APP_ID, **claims})
    app.console.reply("GET", APP_AUTH, json={"token": foreign})
    app.request()
    with pytest.raises(ConnectionError) as failure:
        StHelper.secure_page()
    assert str(failure.value) == "Could not get security access token for the app: " + reason
    assert ("WARNING", reason) in [(r.levelname, r.getMessage()) for r in every_log.records]
    assert "nvx_session" not in app.st.session_state


def test_a_token_signed_by_another_key_is_pyjwts_refusal(app, keys):
    app.console.reply("GET", APP_AUTH, json={"token": token(keys, "foreign", iss=ISSUER, exp=future(), app_id=APP_ID)})
    app.request()
    with pytest.raises(jwt.InvalidSignatureError):
        StHelper.secure_page()
    assert "nvx_session" not in app.st.session_state


# --- the token rules, in order -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "claims, expected",
    [
        ({"iss": ISSUER, "exp": "+600", "app_id": "42"}, (True, None, False)),
        ({"iss": ISSUER, "exp": "+600", "app_id": 42, "admin": "True"}, (True, None, True)),
        ({"iss": ISSUER, "exp": "+600", "app_id": 42, "admin": "yes"}, (True, None, False)),
        ({}, (None, "API access JWT token does not have issuer (iss)", False)),
        ({"exp": "+600", "app_id": 42}, (None, "API access JWT token does not have issuer (iss)", False)),
        ({"iss": "other", "app_id": 41}, (None, "API access JWT token has wrong issuer (iss)", False)),
        ({"iss": ISSUER, "app_id": 41}, (None, "API access JWT token does not have expiry date (exp)", False)),
        ({"iss": ISSUER, "exp": "+600"}, (None, "Access token does not have app_id in it", False)),
        (
            {"iss": ISSUER, "exp": "+600", "app_id": 41, "admin": True},
            (None, "Access token gives permission to another app", False),
        ),
    ],
)
def test_the_token_check_applies_its_rules_in_order(app, keys, claims, expected):
    if claims.get("exp") == "+600":
        claims = {**claims, "exp": future()}
    result = StHelper._validate_access_token(token(keys, **claims))
    assert isinstance(result, tuple) and (result[1:]) == expected[1:]
    if expected[0]:
        assert result[0] == datetime.datetime.fromtimestamp(claims["exp"])
    else:
        assert result[0] is None


@pytest.mark.parametrize(
    "ahead, reason", [(0, None), (1, "Token is expired. Please validate system clock is accurate.")]
)
def test_a_token_is_valid_up_to_and_including_its_expiry_on_the_local_clock(app, keys, clock, ahead, reason):
    exp = future()
    clock.at = datetime.datetime.fromtimestamp(exp + ahead)  # PyJWT's own clock still sees it valid
    expiry, error, _ = StHelper._validate_access_token(token(keys, iss=ISSUER, exp=exp, app_id=APP_ID))
    assert error == reason and (expiry is None) == (reason is not None)


@pytest.mark.parametrize(
    "claims, missing_line",
    [
        ({}, "SECURITY ISSUE! JWT token does not have iss"),
        ({"iss": "other"}, "SECURITY ISSUE! JWT token has wrong iss"),
    ],
)
def test_issuer_problems_are_logged_as_critical(app, keys, every_log, claims, missing_line):
    StHelper._validate_access_token(token(keys, **claims))
    assert ("CRITICAL", missing_line) in [(r.levelname, r.getMessage()) for r in every_log.records]


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda keys: token(keys, "foreign", iss=ISSUER, exp=future(), app_id=APP_ID), jwt.InvalidSignatureError),
        # the public key as an HMAC secret: PyJWT allows no algorithm but RS256
        (
            lambda keys: jwt.encode({"iss": ISSUER, "exp": future(), "app_id": APP_ID}, "x" * 32, algorithm="HS256"),
            jwt.InvalidAlgorithmError,
        ),
        (lambda keys: token(keys, iss=ISSUER, exp=int(time.time()) - 5, app_id=APP_ID), jwt.ExpiredSignatureError),
        (lambda keys: "not-a-token", jwt.DecodeError),
        (lambda keys: token(keys, iss=ISSUER, exp=future(), app_id="forty-two"), ValueError),
    ],
)
def test_tokens_pyjwt_or_the_conversions_refuse_raise(app, keys, make, error):
    with pytest.raises(error):
        StHelper._validate_access_token(make(keys))


@pytest.mark.parametrize(
    "env, error, message",
    [
        ({"NVX_JWT_PUBLIC_KEY": None}, SystemError, "NVX_JWT_PUBLIC_KEY os env key not defined"),
        ({"NVX_JWT_PUBLIC_KEY": ""}, AssertionError, "JWT public key not found on env variable"),
        ({"NVX_APP_ID": None}, AssertionError, "App key not found in env"),
    ],
)
def test_a_check_without_its_configuration_fails(app, keys, monkeypatch, env, error, message):
    for name, value in env.items():
        monkeypatch.delenv(name) if value is None else monkeypatch.setenv(name, value)
    with pytest.raises(error) as failure:
        StHelper._validate_access_token(token(keys, iss=ISSUER, exp=future(), app_id=APP_ID))
    assert str(failure.value) == message


# --- the redirect to the console's login page ----------------------------------------------------------------


@pytest.mark.parametrize(
    "path, next_value",
    [
        ("/sales/forecast/v3/", "/sales/forecast/v3/"),
        ("/a b/é?x=1&y=<'\">#f", "/a%20b/%C3%A9%3Fx%3D1%26y%3D%3C%27%22%3E%23f"),
    ],
)
def test_without_a_cookie_the_browser_goes_to_the_console_login_with_the_app_path(app, path, next_value):
    app.request(cookies={"csrftoken": "c"}, path=path)
    with pytest.raises(StopRun):
        StHelper.secure_page(must_be_admin=True)
    (_, (element,), _), _ = app.st.of("write")
    url = "/authx/accounts/login/?next=" + next_value
    assert element == f'<meta http-equiv="refresh" content="0; url=\'{html.escape(url, quote=True)}\'">'
    assert app.console.requests == [] and not app.st.of("error")


def test_without_a_cookie_and_an_origin_the_headers_are_missing(app):
    app.request({"Host": "h"}, cookies={})
    with pytest.raises(AssertionError, match="^App headers not present$"):
        StHelper.secure_page()
    app.request(cookies={}, path=None)
    with pytest.raises(AssertionError, match="^x-nvx-path not found in header and apphost_app_prefix is not"):
        StHelper.secure_page()
    assert not app.st.of("write")


# --- log lines -----------------------------------------------------------------------------------------------


def secret_pieces(*tokens):
    """Every 4-character piece of the tokens' own parts (a refresh token's "refresh-" label and a JWT's fixed
    header are no secret); pieces of lower-case letters alone are left out, as ordinary words hold them too."""
    parts = [t.removeprefix("refresh-") for t in tokens]
    parts = [p.split(".", 1)[1] if p.count(".") == 2 else p for p in parts]
    return {p[i : i + 4] for p in parts for i in range(len(p) - 3)} - {""}


def leaked(records, tokens):
    pieces = {p for p in secret_pieces(*tokens) if not (p.isalpha() and p.islower())}
    return sorted({p for r in records for text in (r.getMessage(), repr(r.args)) for p in pieces if p in text})


OLD_TOKEN = "Qm9vT1x7Zk3RvY0pW8aLs2Jd5Hc"


@pytest.mark.parametrize("case", ["a fresh login", "a valid record", "an expired record"])
def test_log_lines_hold_no_part_of_any_token(app, clock, every_log, case):
    if case == "an expired record":
        app.st.session_state.nvx_session = NvxStSession(OLD_TOKEN, clock.at - datetime.timedelta(seconds=1))
    app.request()
    StHelper.secure_page()
    app_token = issued(app)[0]
    if case == "a valid record":
        clock.at += datetime.timedelta(seconds=5)
        every_log.clear()
        StHelper.secure_page()
    record = app.st.session_state.nvx_session
    lines = [r.getMessage() for r in every_log.records if r.name == "norvane.core.apps"]
    login = ["Refresh token present: ..", "Received access token: ..."]  # the line's own "." kept
    assert (
        lines
        == {
            "a fresh login": ["Starting user authentication.", "No session token found."] + login,
            "a valid record": [
                "Starting user authentication.",
                f"Session token is present: .. valid until {record.expiry_date}. User is not admin.",
            ],
            "an expired record": [
                "Starting user authentication.",
                f"Session token .. expired on {clock.at - datetime.timedelta(seconds=1)}. Will refresh.",
            ]
            + login,
        }[case]
    )
    assert leaked(every_log.records, [app.refresh, app_token, OLD_TOKEN]) == []


# The token check under -O (optimized_checks): the package is imported only once the key is in the environment.
OPTIMIZED_CHECKS = {
    "missing configuration": {
        "code": """
        import base64, os, time
        import jwt
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import rsa
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
        os.environ["NVX_JWT_PUBLIC_KEY"] = base64.b64encode(public).decode()
        os.environ["NVX_JWT_ISSUER"] = "iss-1"
        from norvanecore.app_assist import StHelper
        token = jwt.encode({"iss": "iss-1", "exp": int(time.time()) + 600, "app_id": 42}, key, algorithm="RS256")
        print("no app id:", StHelper._validate_access_token(token)[1:])
        from norvanecore.core_scope import core_scope_glbl
        core_scope_glbl._jwt_public_key = ""
        try:
            StHelper._validate_access_token(token)
        except jwt.PyJWTError as e:
            print("empty key:", type(e).__name__)
    """,
        "preload": False,
    },
}


def test_without_assertions_a_check_missing_its_configuration_still_refuses(optimized_checks):
    run = optimized_checks["missing configuration"].check()
    lines = [line for line in run.stdout.splitlines() if not line.startswith("{")]
    assert lines[0] == "no app id: ('Access token gives permission to another app', False)"
    assert lines[1].startswith("empty key: ")
