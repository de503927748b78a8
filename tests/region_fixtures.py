"""A home of the test's own with its settings file, the fake region site, a Region of a user of that site and
users signed in there as the settings file keeps them: for the region tests and for the feature modules that work
through the current region. Registered in tests/conftest.py."""

import os

import pytest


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
        config = K8sConfig(
            host_url=url or site.url,
            email=email,
            username=username,
            refresh_token=kept if refresh_token is None else refresh_token,
        )
        core_settings_glbl.save_k8s_config_list(core_settings_glbl.get_k8s_config_list() + [config])
        return config

    return sign_in
