"""The region login record (host name, key, the password kept encrypted) and the region layer's list type."""

import copy
import logging
import os
import stat

import pytest
from log_capture import EVERY, listening

from norvanecore.api_k8s import PASSWORD_KEY_FILE_NAME, K8sConfig
from norvanecore.util import NvxList


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home folder of the test's own, so the settings folder and its key file start out missing."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


def settings_folder(home):
    return home / ".norvane"


# --- host name and key ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "url, host_dns",
    [
        ("https://console.example", "console.example"),
        ("http://127.0.0.1:8000", "127.0.0.1:8000"),  # the port stays
        ("https://console.example/api/", "console.example/api/"),  # only the schemes go
        ("https://http://console.example", "console.example"),  # every occurrence, https first
        ("http://https://console.example", "console.example"),
        ("https://a.example/https://b", "a.example/b"),
        ("HTTPS://console.example", "HTTPS://console.example"),  # the letter case counts
        ("console.example", "console.example"),
        (None, None),
    ],
)
def test_host_dns_is_the_url_without_its_schemes(url, host_dns):
    assert K8sConfig(host_url=url).host_dns == host_dns


@pytest.mark.parametrize(
    "username, url, key",
    [
        ("ada", "https://console.example", "ada@console.example"),
        ("ada", "http://127.0.0.1:8000", "ada@127.0.0.1:8000"),
        (None, "https://console.example", "None@console.example"),
    ],
)
def test_key_is_user_at_host_dns(username, url, key):
    config = K8sConfig(host_url=url, username=username)
    assert config.key == key
    assert config.hash_text == key + "-None-None"


def test_host_dns_follows_the_url_and_is_not_stored():
    config = K8sConfig(host_url="https://a.example", username="ada")
    config.host_url = "http://b.example:81"
    assert (config.host_dns, config.key) == ("b.example:81", "ada@b.example:81")
    assert "host_dns" not in config.to_dict()
    # A settings section written before the name was derived keeps working: its stored name is ignored.
    old = K8sConfig.from_dict({"host_url": "https://c.example:444", "host_dns": "c.example", "username": "ada"})
    assert old.key == "ada@c.example:444"


# --- password ------------------------------------------------------------------------------------------------------


def test_a_set_password_is_stored_encrypted_with_an_owner_only_key_file(home):
    config = K8sConfig(host_url="https://console.example", email="ada@example.com")
    config.set_password("pw-Clear-1")
    assert config.password_in_plain_text == "pw-Clear-1"
    stored = config.to_dict()
    assert "pw-Clear-1" not in repr(stored) and "pw-Clear-1" not in repr(config)
    assert "password_in_plain_text" not in stored and stored["encrypted_password"]
    key_file = settings_folder(home) / PASSWORD_KEY_FILE_NAME
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(settings_folder(home)).st_mode) == 0o700
    assert not (settings_folder(home) / "core.conf").exists()  # keeping a password writes no settings
    key = key_file.read_bytes().strip()
    assert key not in stored["encrypted_password"].encode()
    # Read back from the stored values, the clear text returns.
    assert K8sConfig.from_dict(stored).password_in_plain_text == "pw-Clear-1"


def test_records_share_the_key_file_and_it_is_made_once(home):
    first, second = K8sConfig(host_url="https://a.example"), K8sConfig(host_url="https://b.example")
    first.set_password("one")
    key = (settings_folder(home) / PASSWORD_KEY_FILE_NAME).read_bytes()
    second.set_password("two")
    assert (settings_folder(home) / PASSWORD_KEY_FILE_NAME).read_bytes() == key
    assert [K8sConfig.from_dict(c.to_dict()).password_in_plain_text for c in (first, second)] == ["one", "two"]
    # The same clear text encrypts differently each time, so equal passwords cannot be spotted.
    again = K8sConfig(host_url="https://a.example")
    again.set_password("one")
    assert again.encrypted_password != first.encrypted_password


@pytest.mark.parametrize(
    "damage", ["no key file", "another key", "damaged key file", "damaged value", "unreadable key file"]
)
def test_a_password_that_cannot_be_decrypted_reads_as_none_with_a_warning(home, damage, caplog):
    config = K8sConfig(host_url="https://a.example", username="ada")
    config.set_password("pw-Clear-3")
    stored = config.to_dict()
    key_file = settings_folder(home) / PASSWORD_KEY_FILE_NAME
    if damage == "no key file":
        key_file.unlink()
    elif damage == "another key":
        from cryptography.fernet import Fernet

        key_file.write_bytes(Fernet.generate_key())
    elif damage == "damaged key file":
        key_file.write_bytes(b"short")
    elif damage == "unreadable key file":
        key_file.unlink()
        key_file.mkdir()  # unreadable even for root
    else:
        stored["encrypted_password"] = stored["encrypted_password"][:-4] + "AAAA"
    with listening(caplog, EVERY) as logs:
        back = K8sConfig.from_dict(stored)
    assert back.password_in_plain_text is None
    # Nothing lost silently: the record loads, says why its password is missing, and keeps the encrypted value.
    assert back.to_dict()["encrypted_password"] == stored["encrypted_password"]
    [warning] = [r for r in logs.records if r.levelno == logging.WARNING]
    assert "ada@a.example" in warning.getMessage() and "pw-Clear-3" not in logs.text


class _OwnEncoding(str):
    def encode(self, *args, **kwargs):
        return b"not-the-password"


@pytest.mark.parametrize(
    "password",
    ["", "pässwörd ✓", "half\udc80surrogate", _OwnEncoding("sub-pw")],
    ids=["empty", "non-ascii", "lone surrogate", "str subclass"],
)
def test_every_text_comes_back_as_given(home, password):
    config = K8sConfig(host_url="https://a.example")
    config.set_password(password)
    assert K8sConfig.from_dict(config.to_dict()).password_in_plain_text == str.__str__(password)


def test_a_damaged_key_file_is_named_and_never_replaced(home):
    config = K8sConfig(host_url="https://a.example")
    config.set_password("old")
    key_file = settings_folder(home) / PASSWORD_KEY_FILE_NAME
    key_file.write_bytes(b"short")
    with pytest.raises(ValueError, match="The password key file .*k8s_password.key is damaged"):
        config.set_password("new")
    assert key_file.read_bytes() == b"short" and config.password_in_plain_text == "old"


def test_set_password_none_forgets_it_and_other_values_are_refused(home):
    config = K8sConfig(host_url="https://a.example")
    config.set_password("pw")
    config.set_password(None)
    assert config.password_in_plain_text is None and "encrypted_password" not in config.to_dict()
    with pytest.raises(TypeError):
        config.set_password(b"pw")


def test_the_settings_file_holds_no_clear_password_and_nothing_logs_it(home, caplog):
    from norvanecore.core_settings import CoreSettings

    settings = CoreSettings()
    config = K8sConfig(host_url="https://console.example", email="ada@example.com", username="ada", refresh_token="R")
    with listening(caplog, EVERY) as logs:
        config.set_password("pw-Clear-2")
        settings.save_k8s_config_list([config])
        [back] = settings.get_k8s_config_list()
    assert back.password_in_plain_text == "pw-Clear-2" and back.key == "ada@console.example"
    texts = {p.name: p.read_bytes() for p in settings_folder(home).iterdir() if p.is_file()}
    assert all(b"pw-Clear-2" not in data for data in texts.values())
    key = texts.pop(PASSWORD_KEY_FILE_NAME).strip()
    assert all(key not in data for data in texts.values())
    assert "pw-Clear-2" not in logs.text and key.decode() not in logs.text


# --- the list type -------------------------------------------------------------------------------------------------


def test_a_new_list_is_empty_and_unflagged():
    items = NvxList()
    assert len(items) == 0 and list(items) == [] and items.read_only is False


def test_a_flagged_list_still_sorts_in_place_stably():
    items = NvxList()
    for item in [("b", 2), ("a", 1), ("c", 2), ("d", 0)]:
        items.append(item)
    items.read_only = True
    items.sort(key=lambda t: t[1], reverse=True)
    assert list(items) == [("b", 2), ("c", 2), ("a", 1), ("d", 0)] and items[0] == ("b", 2)
    items.sort(key=lambda t: t[1])
    assert list(items) == [("d", 0), ("a", 1), ("b", 2), ("c", 2)]


@pytest.mark.parametrize("make_copy", [copy.copy, NvxList.copy])
def test_a_copy_is_a_new_unflagged_list_of_the_same_items(make_copy):
    a, b = object(), object()
    original = NvxList([a, b])
    copied = make_copy(original)
    copied.read_only = True
    assert type(copied) is NvxList and copied is not original and original.read_only is False
    assert copied[0] is a and copied[1] is b
    copied.append(1)
    original.extend([2])
    assert list(original) == [a, b, 2] and list(copied) == [a, b, 1]
    flagged = NvxList([a])
    flagged.read_only = True
    assert make_copy(flagged).read_only is False
