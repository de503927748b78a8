"""Fixtures of the peers: the fake console in its plain and TLS forms, the fake model-serving endpoint, the fake
app/model hosts and chat service, and the AWS peers."""

import json
import os
import ssl
import types
import uuid

import pytest

from peers import aws as aws_peer
from peers import console as console_peer
from peers import model_api as model_api_peer
from peers import tls


@pytest.fixture(scope="session")
def console_session():
    state = console_peer.FakeConsole()
    server, port = console_peer.serve(state)
    state.port = port
    state.url = f"http://127.0.0.1:{port}"
    yield state
    server.shutdown()
    server.server_close()


PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")


@pytest.fixture
def console(console_session, monkeypatch):
    """The fake console, with no users, records or scripted replies left from other tests, reached
    directly: proxy variables of the environment (which other tests may set) are removed meanwhile."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    console_session.reset()
    yield console_session
    console_session.reset()


@pytest.fixture(scope="session")
def console_tls_server(console_session, tmp_path_factory):
    crt, key, ca = tls.localhost_files(tmp_path_factory.mktemp("console-tls"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    server, port = console_peer.serve(console_session, context)
    console_session.tls_url = f"https://localhost:{port}"
    console_session.ca_file = ca
    yield console_session
    server.shutdown()
    server.server_close()


@pytest.fixture
def console_tls(console_tls_server, console):
    """The fake console served over TLS at console.tls_url (certificate for "localhost", CA in console.ca_file)."""
    return console


@pytest.fixture
def model_api(monkeypatch):
    """A fake model-serving endpoint of its own for one test, at model_api.url, reached directly (proxy
    variables of the environment removed meanwhile)."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    api = model_api_peer.FakeModelAPI()
    server = model_api_peer.serve(api)
    yield api
    server.shutdown()
    server.server_close()


# ---------------------------------------------------------------------------
# The app host, the model host and the chat service (peers.hosting), with a recording proxy that forwards to it,
# started once per session; `hosting` resets them for each test.
# ---------------------------------------------------------------------------


@pytest.fixture(scope="session")
def hosting_session():
    from peers import hosting as hosting_peer
    from peers import proxy as proxy_peer

    state = hosting_peer.FakeHosting()
    server = hosting_peer.serve(state)
    state.proxy = proxy_peer.FakeProxy(state.port)
    proxy_server, state.proxy.port = proxy_peer.serve_proxy(state.proxy)
    state.proxy.forward_port = state.port
    state.refused = hosting_peer.RefusedPort()
    yield state
    state.reset()
    state.refused.close()
    proxy_server.shutdown()
    proxy_server.server_close()
    server.shutdown()
    server.server_close()


@pytest.fixture
def hosting(hosting_session, monkeypatch):
    """The fake hosts and chat service at hosting.url, with no routes or records left from other tests, reached
    directly (proxy variables of the environment removed meanwhile). hosting.proxy is the recording proxy that
    forwards proxy-form requests to it (hosting.proxy.port); hosting.refused.url refuses connections."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    hosting_session.reset()
    hosting_session.proxy.reset()
    yield hosting_session
    hosting_session.reset()
    hosting_session.proxy.reset()


# ---------------------------------------------------------------------------
# The MLflow tracking server of a region's experiment service (peers.mlflow_tracking), started once per session;
# `mlflow_tracking` resets it for each test.
# ---------------------------------------------------------------------------


@pytest.fixture(scope="session")
def mlflow_tracking_session():
    from peers import mlflow_tracking as tracking_peer

    state = tracking_peer.FakeTracking()
    server = tracking_peer.serve(state)
    yield state
    server.shutdown()
    server.server_close()


@pytest.fixture
def mlflow_tracking(mlflow_tracking_session, monkeypatch):
    """The fake MLflow tracking server at mlflow_tracking.url, holding only its "Default" experiment and nothing
    recorded, reached directly (proxy variables of the environment removed meanwhile); MLflow's client makes one
    try per request (MLFLOW_HTTP_REQUEST_MAX_RETRIES=0)."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
    mlflow_tracking_session.reset()
    yield mlflow_tracking_session
    mlflow_tracking_session.reset()


# ---------------------------------------------------------------------------
# AWS: moto's standalone server and a fake SSO portal, each started once per session.
# ---------------------------------------------------------------------------


@pytest.fixture(scope="session")
def moto_server(tmp_path_factory):
    server = aws_peer.MotoServer(tmp_path_factory.mktemp("moto") / "requests.log")
    yield server
    server.stop()


@pytest.fixture(scope="session")
def sso_portal_session():
    portal = aws_peer.FakeSSOPortal()
    yield portal
    portal.stop()


@pytest.fixture
def sso_portal(sso_portal_session):
    sso_portal_session.reset()
    return sso_portal_session


SSO_CACHED_START_URL = "https://cached.sso.example/start"
SSO_CACHED_TOKEN = "cached-sso-access-token"

AWS_CREDENTIALS_FILE = """\
[static]
aws_access_key_id = AKIASTATICKEY0000001
aws_secret_access_key = static-secret-1

[static-token]
aws_access_key_id = AKIASTATICKEY0000002
aws_secret_access_key = static-secret-2
aws_session_token = static-session-token-2

[role-source]
aws_access_key_id = AKIAROLESOURCE000003
aws_secret_access_key = role-source-secret-3
"""

AWS_CONFIG_FILE = f"""\
[profile role]
role_arn = arn:aws:iam::123456789012:role/worker-launcher
source_profile = role-source
region = us-east-1

[profile sso-no-cache]
sso_start_url = https://uncached.sso.example/start
sso_region = us-east-1
sso_account_id = 123456789012
sso_role_name = Reader
region = us-east-1

[profile sso-cached]
sso_start_url = {SSO_CACHED_START_URL}
sso_region = us-east-1
sso_account_id = 123456789012
sso_role_name = Reader
region = us-east-1

[profile region-only]
region = eu-west-1
"""


@pytest.fixture
def aws_profiles(moto_server, sso_portal, tmp_path, monkeypatch, request):
    """The AWS configuration of a test: temporary config and credentials files holding the profiles
    above, no AWS variables from the environment, every AWS endpoint at moto's server and the SSO
    portal at the fake one, the instance metadata service off, and an SSO token cache holding a
    valid-looking token for the "sso-cached" profile only."""
    for name in aws_peer.AWS_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    config = tmp_path / "aws" / "config"
    credentials = tmp_path / "aws" / "credentials"
    aws_peer.write_text(str(config), AWS_CONFIG_FILE)
    aws_peer.write_text(str(credentials), AWS_CREDENTIALS_FILE)
    # botocore fixes its SSO token cache folder under HOME when it is imported, which is after the
    # session's HOME is set: the entry goes there and is removed afterwards.
    cache = os.path.join(os.path.expanduser("~"), ".aws", "sso", "cache", aws_peer.sso_cache_name(SSO_CACHED_START_URL))
    aws_peer.write_text(
        cache,
        json.dumps(
            {
                "startUrl": SSO_CACHED_START_URL,
                "region": "us-east-1",
                "accessToken": SSO_CACHED_TOKEN,
                "expiresAt": "2099-01-01T00:00:00Z",
            }
        ),
    )
    request.addfinalizer(lambda: os.path.exists(cache) and os.remove(cache))
    monkeypatch.setenv("AWS_CONFIG_FILE", str(config))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(credentials))
    monkeypatch.setenv("AWS_ENDPOINT_URL", moto_server.url)
    monkeypatch.setenv("AWS_ENDPOINT_URL_SSO", sso_portal.url)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    return types.SimpleNamespace(
        config=config, credentials=credentials, moto=moto_server, sso=sso_portal, sso_token=SSO_CACHED_TOKEN
    )


# ---------------------------------------------------------------------------
# EC2 through a front of the tests' own before moto's server (see peers.aws.EC2Front).
# ---------------------------------------------------------------------------

EC2_REGION = "us-east-1"
EC2_ACCESS_KEY_ID = "AKIAEC2FRONTTEST0001"
EC2_SECRET_ACCESS_KEY = "ec2-front-test-secret"


def aws_environment(monkeypatch, tmp_path, endpoint_url, key_id, secret, region):
    """The environment of a test that talks to one AWS peer: no AWS variables from outside, AWS_ENDPOINT_URL at
    the peer, the given dummy keys and region, config and credentials files that do not exist, the instance
    metadata service off."""
    for name in aws_peer.AWS_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "aws-none" / "config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "aws-none" / "credentials"))
    monkeypatch.setenv("AWS_ENDPOINT_URL", endpoint_url)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", key_id)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", secret)
    monkeypatch.setenv("AWS_DEFAULT_REGION", region)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")


@pytest.fixture(scope="session")
def ec2_front_session(moto_server):
    front = aws_peer.EC2Front(moto_server)
    yield front
    front.stop()


@pytest.fixture
def ec2_front(ec2_front_session, tmp_path, monkeypatch):
    """The EC2 front with moto emptied and nothing recorded or scripted, and the environment of a test
    that talks to it: no AWS variables from outside, AWS_ENDPOINT_URL at the front, dummy keys
    (EC2_ACCESS_KEY_ID / EC2_SECRET_ACCESS_KEY) and region EC2_REGION, config and credentials files
    that do not exist, the instance metadata service off."""
    aws_environment(monkeypatch, tmp_path, ec2_front_session.url, EC2_ACCESS_KEY_ID, EC2_SECRET_ACCESS_KEY, EC2_REGION)
    ec2_front_session.reset()
    yield ec2_front_session
    ec2_front_session.reset()


# ---------------------------------------------------------------------------
# The fake worker process (plain, TLS, TLS 1.2 with a client certificate) and a CONNECT proxy to it,
# started once per session; `worker` resets them for each test.
# ---------------------------------------------------------------------------


@pytest.fixture(scope="session")
def worker_session(tmp_path_factory):
    from peers import proxy as proxy_peer
    from peers import worker as worker_peer

    state = worker_peer.FakeWorker()
    # A local machine is reached at 50000 + process id: the port lands above 50000.
    state.port = worker_peer.free_port_above(50000)
    state.process_id = state.port - 50000
    servers = [worker_peer.serve_worker(state, state.port)]

    folder = tmp_path_factory.mktemp("worker-tls")
    crt, key, ca = tls.localhost_files(folder / "server")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    state.tls_port = worker_peer.free_port_above(40000)
    servers.append(worker_peer.serve_worker(state, state.tls_port, context))
    state.ca_file = ca

    # The client's certificate and key in one file, issued by a CA of its own that the server trusts.
    client_crt, client_key, client_ca = tls.localhost_files(folder / "client")
    with open(client_crt) as c, open(client_key) as k:
        state.client_pem = tls.write_secret(folder / "app_user.pem", c.read() + k.read())
    mutual = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    mutual.load_cert_chain(crt, key)
    mutual.maximum_version = ssl.TLSVersion.TLSv1_2
    mutual.verify_mode = ssl.CERT_REQUIRED
    mutual.load_verify_locations(client_ca)
    state.mtls_port = worker_peer.free_port_above(45000)
    servers.append(worker_peer.serve_worker(state, state.mtls_port, mutual))

    state.proxy = proxy_peer.FakeProxy(state.port)
    proxy_server, state.proxy.port = proxy_peer.serve_proxy(state.proxy)
    yield state
    proxy_server.shutdown()
    proxy_server.server_close()
    for server in servers:
        server.shutdown()
    state.stop_servers()


@pytest.fixture
def worker(worker_session, tmp_path):
    """The fake worker, with nothing recorded or scripted, its disk a fresh folder (worker.disk)."""
    worker_session.reset()
    worker_session.proxy.reset()
    worker_session.disk = tmp_path / "worker-disk"
    worker_session.disk.mkdir()
    yield worker_session
    worker_session.reset()


@pytest.fixture
def worker_processes(worker):
    """The fake worker with process 0 reachable on a local-style port (127.0.0.1:50000), so processes made
    by CreateProcess are reached at 50000 + id; skipped where port 50000 cannot be bound."""
    if not worker.serve_fixed(50000):
        pytest.skip("port 50000 (process 0 of a local-style worker) cannot be bound here")
    return worker


@pytest.fixture
def worker_port80(worker, region_site_session):
    """The fake worker also on 127.0.0.1:80, where workers listed with the region's ssl off are reached (behind
    the region site's front door there, so a region at "http://127.0.0.1" reaches its console on the same
    port); skipped where port 80 cannot be bound."""
    if not region_site_session.serve_port80(worker):
        pytest.skip("port 80 cannot be bound here")
    return worker


# ---------------------------------------------------------------------------
# The region site (peers.region_site): the session's console and hosting fakes on one origin, the console's
# paths to the console, every other path to the hosts; with the fake worker on 127.0.0.1:80 too.
# ---------------------------------------------------------------------------


@pytest.fixture(scope="session")
def region_site_session(console_session, hosting_session):
    from peers import region_site as region_site_peer

    site = region_site_peer.RegionSite(console_session, hosting_session)
    server = region_site_peer.serve(site)
    yield site
    if site.front_door is not None:
        site.front_door.close()
    server.shutdown()
    server.server_close()


@pytest.fixture
def region_site(region_site_session, console, hosting):
    """The region site at region_site.url (console and hosts on one origin); script and read it through the
    `console` and `hosting` fixtures, which it resets as they do."""
    return region_site_session


@pytest.fixture
def region_site_port80(region_site, worker):
    """The region site and the fake worker together on 127.0.0.1:80: a region at region_site.port80_url
    ("http://127.0.0.1") reaches its console, its hosts and the Kubernetes workers it launches; skipped where
    port 80 cannot be bound."""
    if not region_site.serve_port80(worker):
        pytest.skip("port 80 cannot be bound here")
    return region_site


# ---------------------------------------------------------------------------
# S3 on the session's moto server.
# ---------------------------------------------------------------------------

S3_REGION = "us-east-1"
S3_ACCESS_KEY_ID = "AKIAS3TESTKEY0000001"
S3_SECRET_ACCESS_KEY = "s3-test-secret-key"


class S3Peer:
    """S3 of one test: `client` (plain boto3), `make_bucket()` (a bucket with a unique name, removed with its
    objects when the test ends), `conn_conf_fields(bucket)` (its storage configuration as a request's
    conn_conf carries it on the wire; the package's tests make their records from it), `keys(bucket)`,
    `body(bucket, key)`."""

    def __init__(self, moto):
        import boto3

        self.url = moto.url
        self.region = S3_REGION
        self.client = boto3.client(
            "s3",
            region_name=S3_REGION,
            endpoint_url=moto.url,
            aws_access_key_id=S3_ACCESS_KEY_ID,
            aws_secret_access_key=S3_SECRET_ACCESS_KEY,
        )
        self.buckets: list = []

    def make_bucket(self, objects: dict = None) -> str:
        """A new empty bucket (or one holding `objects`: key -> bytes)."""
        name = f"nvx-test-{uuid.uuid4().hex[:16]}"
        self.client.create_bucket(Bucket=name)
        self.buckets.append(name)
        for key, body in (objects or {}).items():
            self.client.put_object(Bucket=name, Key=key, Body=body)
        return name

    def conn_conf_fields(self, bucket: str) -> dict:
        """The storage configuration of a bucket as a request's conn_conf carries it on the wire."""
        return {
            "s3_bucket": bucket,
            "aws_region": S3_REGION,
            "aws_access_key_id": S3_ACCESS_KEY_ID,
            "aws_secret_access_key": S3_SECRET_ACCESS_KEY,
        }

    def keys(self, bucket: str) -> list:
        pages = self.client.get_paginator("list_objects_v2").paginate(Bucket=bucket)
        return [obj["Key"] for page in pages for obj in page.get("Contents", [])]

    def body(self, bucket: str, key: str) -> bytes:
        return self.client.get_object(Bucket=bucket, Key=key)["Body"].read()

    def cleanup(self):
        for bucket in self.buckets:
            for key in self.keys(bucket):
                self.client.delete_object(Bucket=bucket, Key=key)
            self.client.delete_bucket(Bucket=bucket)
        self.buckets.clear()


@pytest.fixture
def s3(moto_server, tmp_path, monkeypatch):
    """S3 on moto for one test (see S3Peer): AWS_ENDPOINT_URL at moto, dummy keys S3_ACCESS_KEY_ID /
    S3_SECRET_ACCESS_KEY and region S3_REGION in the environment, no other AWS variables, config and
    credentials files that do not exist, the instance metadata service off; the buckets made are removed
    afterwards."""
    aws_environment(monkeypatch, tmp_path, moto_server.url, S3_ACCESS_KEY_ID, S3_SECRET_ACCESS_KEY, S3_REGION)
    peer = S3Peer(moto_server)
    yield peer
    peer.cleanup()


# ---------------------------------------------------------------------------
# IAM and STS on the session's moto server, and a fake STS that refuses.
# ---------------------------------------------------------------------------

IAM_REGION = "us-east-1"
IAM_ACCESS_KEY_ID = "AKIAIAMTESTKEY000001"
IAM_SECRET_ACCESS_KEY = "iam-test-secret-key"


@pytest.fixture(scope="session")
def iam_moto_server(tmp_path_factory):
    """A moto server of the IAM tests' own, which loads IAM's AWS managed policies (AmazonS3FullAccess ...):
    once loaded, every reset of a server loads them again (seconds each), which the EC2 and S3 tests' resets
    of the shared server must not pay."""
    server = aws_peer.MotoServer(
        tmp_path_factory.mktemp("moto-iam") / "requests.log", environment={"MOTO_IAM_LOAD_MANAGED_POLICIES": "true"}
    )
    yield server
    server.stop()


@pytest.fixture
def iam(iam_moto_server, tmp_path, monkeypatch):
    """IAM and STS on moto for one test, with no resources left from other tests: AWS_ENDPOINT_URL at moto,
    dummy keys IAM_ACCESS_KEY_ID / IAM_SECRET_ACCESS_KEY and region IAM_REGION in the environment, no other
    AWS variables, config and credentials files that do not exist, the instance metadata service off.
    `iam.client` is a plain boto3 IAM client of moto; `iam.account` moto's account number."""
    import boto3

    aws_environment(monkeypatch, tmp_path, iam_moto_server.url, IAM_ACCESS_KEY_ID, IAM_SECRET_ACCESS_KEY, IAM_REGION)
    iam_moto_server.reset()
    client = boto3.client(
        "iam",
        region_name=IAM_REGION,
        endpoint_url=iam_moto_server.url,
        aws_access_key_id=IAM_ACCESS_KEY_ID,
        aws_secret_access_key=IAM_SECRET_ACCESS_KEY,
    )
    return types.SimpleNamespace(
        client=client,
        moto=iam_moto_server,
        region=IAM_REGION,
        key_id=IAM_ACCESS_KEY_ID,
        secret=IAM_SECRET_ACCESS_KEY,
        account="123456789012",
    )


@pytest.fixture(scope="session")
def sts_fake_session():
    fake = aws_peer.FakeSTS()
    yield fake
    fake.stop()


@pytest.fixture
def sts_refusing(iam, sts_fake_session, monkeypatch):
    """The `iam` environment with STS at a fake that refuses every call (AccessDenied unless
    `sts_refusing.refuse(code, message)` says otherwise), through AWS_ENDPOINT_URL_STS."""
    sts_fake_session.reset()
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", sts_fake_session.url)
    yield sts_fake_session
    sts_fake_session.reset()


@pytest.fixture
def fake_ssh(tmp_path, monkeypatch):
    """The fake ssh client (peers.ssh) first on PATH for this test, with its records and plan in a folder of its
    own; every run still alive when the test ends is killed."""
    from peers import ssh as ssh_peer

    folder = tmp_path / "fake-ssh"
    folder.mkdir()
    bin_dir = ssh_peer.install(folder)
    monkeypatch.setenv("PATH", bin_dir + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.setenv(ssh_peer.ENV_FOLDER, str(folder))
    harness = ssh_peer.FakeSsh(folder)
    yield harness
    harness.kill_all()


@pytest.fixture
def probe_server():
    """A raw HTTP server on 127.0.0.1 whose replies are sent exactly as scripted (peers.probe_http)."""
    from peers import probe_http

    server = probe_http.ProbeServer()
    yield server
    server.close()


# ---------------------------------------------------------------------------
# The user's browser: never started under tests; what would have been opened is recorded.
# ---------------------------------------------------------------------------


class BrowserRecord:
    """The addresses handed to the standard browser opener, in order (`opened`)."""

    def __init__(self):
        self.opened: list = []

    def open(self, url, new=0, autoraise=True):
        self.opened.append(url)
        return True


@pytest.fixture(autouse=True)
def browser(monkeypatch):
    """Every test: webbrowser's openers record the address in browser.opened instead of starting a browser."""
    import webbrowser

    record = BrowserRecord()
    monkeypatch.setattr(webbrowser, "open", record.open)
    monkeypatch.setattr(webbrowser, "open_new", lambda url: record.open(url, 1))
    monkeypatch.setattr(webbrowser, "open_new_tab", lambda url: record.open(url, 2))
    return record
