"""What the sign-in, sign-out and registry tests share: settings of the test's own and stored region records."""
import pytest


@pytest.fixture
def settings(tmp_path, monkeypatch):
    """A settings object of the test's own over a temporary home, the one the region module reads;
    `settings.file_text()` is everything written under that home."""
    from norvanecore import region_hub
    from norvanecore.core_settings import CoreSettings

    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    fresh = CoreSettings()
    monkeypatch.setattr(region_hub, "core_settings_glbl", fresh)
    fresh.file_text = lambda: "".join(p.read_text() for p in sorted(home.rglob("*")) if p.is_file())
    return fresh


@pytest.fixture
def nothing_remembered(monkeypatch):
    """No current region for the test (the facade's remembered region is process-wide)."""
    from norvanecore.region_hub import regions

    monkeypatch.setattr(regions, "_regions__last_region", None)


def config(url, username, email=None, refresh_token="refresh-x"):
    """A stored-region record as sign-in makes it."""
    from norvanecore.api_k8s import K8sConfig

    return K8sConfig(host_url=url, email=email or f"{username}@example.com", username=username,
                     refresh_token=refresh_token)


def keys(settings):
    return [c.key for c in settings.get_k8s_config_list()]


def lines(logs):
    """(level name, text) of the captured SDK records, in order."""
    return [(r.levelname, r.getMessage()) for r in logs.records if r.name == "norvane.core.sdk"]
