import os
import sys

import pytest

# The shared shape checker (shapes.py) is imported by the cloud tests as a plain module.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def region_list_kept():
    """Each test leaves the process-wide region list of CloudRegions as it found it."""
    from norvanecore import cloud_spec as cs

    saved = cs.CloudRegions.__dict__["_region_list"]
    yield
    if saved is None:
        cs.CloudRegions.reset_region_list()
    else:
        cs.CloudRegions._set_region_list(saved)


@pytest.fixture
def fresh_token_cache(monkeypatch):
    """An empty class-wide access-token cache of K8sTokenManager for one test, so tokens handed to earlier
    managers of the same host do not answer for this one."""
    from norvanecore.token_desk import K8sTokenManager

    cache = {}
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", cache)
    return cache
