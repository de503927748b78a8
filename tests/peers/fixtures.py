"""Fixtures of the peers: the fake console in its plain and TLS forms, the fake model-serving endpoint."""
import ssl

import pytest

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
