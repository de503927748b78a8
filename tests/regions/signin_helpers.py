"""What the sign-in, sign-out and registry tests share: the settings object over the test's own home, stored
region records and the SDK lines."""

import pytest

import log_capture


@pytest.fixture
def settings(settings_home):
    """The process-wide settings, read afresh from the test's own home (nothing remembered, no tokens cached)."""
    from norvanecore.core_settings import core_settings_glbl

    return core_settings_glbl


def written(home):
    """Everything written under the home folder, as one text."""
    return "".join(p.read_text() for p in sorted(home.rglob("*")) if p.is_file())


def config(url, username, email=None, refresh_token="refresh-x"):
    """A stored-region record as sign-in makes it."""
    from norvanecore.api_k8s import K8sConfig

    return K8sConfig(
        host_url=url, email=email or f"{username}@example.com", username=username, refresh_token=refresh_token
    )


def keys(settings):
    return [c.key for c in settings.get_k8s_config_list()]


def lines(logs):
    """(level name, text) of the captured SDK records, in order."""
    return log_capture.lines(logs, "norvane.core.sdk")
