"""What the region tests share: a region double (the handles' only call back is remove_worker_from_cache), a
Kubernetes region logged in to the fake console with a worker it runs, and worker handles made against them;
for the region module, a temporary home with its own settings file, a Region of a user of the fake region site,
regions signed in there as the settings file keeps them, and the clock of the cached lists. The API hub's
fixtures and machine builders of tests/transport and the process helpers of tests/worksheets are imported as
plain modules."""
import datetime as _datetime
import os
import sys

import pytest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "transport"))
sys.path.insert(0, os.path.join(here, "..", "worksheets"))
sys.path.insert(0, here)

from process_helpers import hub  # noqa: E402,F401  (api_hub_glbl on its own cloud manager, its threads joined)
from worker_helpers import RegionDouble, machine  # noqa: E402


@pytest.fixture
def region():
    return RegionDouble()


@pytest.fixture
def k8s_region(console, monkeypatch):
    """A Kubernetes region logged in to the fake console (its access token cache emptied)."""
    from norvanecore.api_k8s import K8sConfig
    from norvanecore.cloud_spec import K8sRegion
    from norvanecore.token_desk import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    token = console.issue_access("ada", lifetime=10 ** 6)
    return K8sRegion(k8s_config=K8sConfig(host_url=console.url, access_token=token))


@pytest.fixture
def console_machine(console, k8s_region, hub):
    """console_machine(**fields): a worker that the fake console runs, as a machine record of k8s_region."""
    from peers.console_workers import Workers

    workers = Workers.of(console)

    def make(**fields):
        record = machine(k8s_region, **fields)
        workers.add_worker(instance_id=record.instance_id, name=record.name, state="RUNNING")
        return record

    make.terminated = lambda: list(workers.terminated)
    return make


@pytest.fixture
def make_worker(region):
    """make_worker(node=None): Worker(region) with the machine record assigned (none when node is None)."""
    from norvanecore.worker_hub import Worker

    def make(node=None):
        handle = Worker(region)
        if node is not None:
            handle.assign_node(node)
        return handle

    return make


# --- the region module -------------------------------------------------------------------------------------

@pytest.fixture
def settings_home(tmp_path, monkeypatch):
    """A home folder of the test's own, the process-wide settings read afresh from it (so the settings file
    starts as the packaged defaults, and sign-ins and the password key land under it), the remembered
    region of `regions` cleared and the token cache emptied; the session's home and settings come back
    afterwards. The settings file is settings_home / ".norvane" / "core.conf"."""
    from norvanecore.core_settings import core_settings_glbl
    from norvanecore.region_hub import regions
    from norvanecore.token_desk import K8sTokenManager

    home = tmp_path / "home"
    home.mkdir()
    saved = os.environ["HOME"]
    os.environ["HOME"] = str(home)
    core_settings_glbl.__init__()
    monkeypatch.setattr(regions, "_regions__last_region", None)
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    try:
        yield home
    finally:
        os.environ["HOME"] = saved
        core_settings_glbl.__init__()


@pytest.fixture
def site(region_site):
    """The fake region site at site.url (a region's url): the console API under /console/api/ (site.console,
    the `console` fixture) and the hosts' paths (site.hosting, the `hosting` fixture) on one origin."""
    return region_site


@pytest.fixture
def site_region(site, settings_home):
    """A Region of the user "ada" (ada@example.com, password "pw-ada") on the fake site, made as a sign-in
    makes it: with the refresh token the site keeps for her and no access token."""
    from norvanecore.region_hub import Region

    refresh = site.console.add_user("ada@example.com", "pw-ada", "ada")
    return Region(url=site.url, email="ada@example.com", username="ada", refresh_token=refresh)


@pytest.fixture
def signed_in(site, settings_home):
    """signed_in(email, username=None, url=None, refresh_token=None): a user of the fake site whose record
    the settings file keeps (appended, as a sign-in saves it; the default region becomes its key); returns
    the K8sConfig. url defaults to the site's; refresh_token to the one the site keeps for the user ("" keeps
    none)."""
    from norvanecore.api_k8s import K8sConfig
    from norvanecore.core_settings import core_settings_glbl

    def sign_in(email, username=None, url=None, refresh_token=None):
        username = username or email.split("@")[0]
        kept = site.console.add_user(email, "pw-" + username, username)
        config = K8sConfig(host_url=url or site.url, email=email, username=username,
                           refresh_token=kept if refresh_token is None else refresh_token)
        core_settings_glbl.save_k8s_config_list(core_settings_glbl.get_k8s_config_list() + [config])
        return config

    return sign_in


class Clock:
    """The local time the region module reads (datetime.now through its global `datetime`): `at` is now;
    advance(seconds) moves it on."""

    def __init__(self):
        self.at = _datetime.datetime(2026, 12, 20, 12, 0, 0)

    def advance(self, seconds):
        self.at += _datetime.timedelta(seconds=seconds)


@pytest.fixture
def clock(monkeypatch):
    from norvanecore import region_hub

    current = Clock()

    class Stopped(_datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return current.at

    monkeypatch.setattr(region_hub, "datetime", Stopped)
    return current
