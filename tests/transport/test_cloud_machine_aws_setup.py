"""AWSNodeManager's set-up against moto through the EC2 front: construction, sessions from a profile or
from keys, EC2 clients (the module lock, one attempt, the settings' proxies and TLS verification, the SDK's
endpoint) and the machine images."""

import copy
import datetime
import threading
import time

import boto3
import botocore.config
import botocore.exceptions
from botocore.parsers import ResponseParserError
import pytest

from norvanecore import cloud_machine
from norvanecore.cloud_machine import AWSNodeManager
from norvanecore.cloud_spec import AWSCloudAuth, AWSRegion, LocalCloudAuth
from norvanecore.core_settings import core_settings_glbl

CPU_IMAGE = "NORVANE_AI_CPU_v_1.4.0_min_app_v_1.2.0_rec_app_v_1.3.0 2024-03-05_10_20_30"
GPU_IMAGE = "NORVANE_AI_GPU_v_1.4.0_min_app_v_1.2.0_rec_app_v_1.3.0 2024-03-06_11_00_00"
# create_from reads no date from a name without its date part: the template keeps the image's own date.
UNDATED_IMAGE = "NORVANE_AI_CPU_v_1.5.0_min_app_v_1.2.0_rec_app_v_1.3.0"
# create_from makes no template of a name without the processor and the versions.
UNREADABLE_IMAGE = "NORVANE_AI_nightly 2024-03-05_10_20_30"


def region():
    return AWSRegion("us-east-1", "US East (N. Virginia)", "use1")


def keys(**extra):
    from peers.fixtures import EC2_ACCESS_KEY_ID, EC2_SECRET_ACCESS_KEY

    return AWSCloudAuth(EC2_ACCESS_KEY_ID, EC2_SECRET_ACCESS_KEY, **extra)


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "auth, username",
    [
        (None, "ann"),
        (LocalCloudAuth(), "ann"),
        ("AKIA-as-text", "ann"),
        (keys(), None),
    ],
    ids=["no-auth", "other-auth-kind", "text-auth", "no-username"],
)
def test_construction_refuses_missing_or_foreign_credentials_and_a_missing_user(auth, username):
    manager = AWSNodeManager.__new__(AWSNodeManager)
    with pytest.raises(AssertionError) as raised:
        manager.__init__(region(), auth, username)
    assert raised.value.args == ()
    assert not hasattr(manager, "auth") and not hasattr(manager, "username")


# The construction checks under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "construction": """
        from norvanecore.cloud_machine import AWSNodeManager
        from norvanecore.cloud_spec import AWSRegion
        manager = AWSNodeManager(AWSRegion("us-east-1", "US East", "use1"), None, None)
        print(manager.auth, manager.username)
    """,
}


def test_construction_checks_are_assertions_left_out_under_optimisation(optimized_checks):
    run = optimized_checks["construction"].check()
    assert run.stdout.split() == ["None", "None"]


def test_construction_keeps_region_credentials_and_user_and_sends_nothing(ec2_front):
    where, auth = region(), keys()
    manager = AWSNodeManager(where, auth, "ann")
    assert manager.region is where and manager.auth is auth and manager.username == "ann"
    assert manager.core_settings is core_settings_glbl
    assert manager.get_node_list() == []
    assert ec2_front.calls == []


# ---------------------------------------------------------------------------
# Sessions
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "profile, expected_key",
    [
        # A named profile alone: the keys the credentials also hold are not passed.
        ("static", "AKIASTATICKEY0000001"),
        ("", "AKIAGIVENKEY00000009"),
        (None, "AKIAGIVENKEY00000009"),
    ],
)
def test_session_comes_from_the_profile_when_one_is_named_else_from_the_keys(aws_profiles, profile, expected_key):
    auth = AWSCloudAuth("AKIAGIVENKEY00000009", "given-secret", "given-token", aws_profile=profile)
    session = AWSNodeManager._create_session(auth)
    assert isinstance(session, boto3.session.Session)
    credentials = session.get_credentials()
    assert credentials.access_key == expected_key
    if profile:
        assert session.profile_name == profile and credentials.token is None
    else:
        assert (credentials.secret_key, credentials.token) == ("given-secret", "given-token")
    # No region is given to the session.
    assert session.region_name is None


def test_session_from_keys_without_a_session_token(aws_profiles):
    credentials = AWSNodeManager._create_session(AWSCloudAuth("AKIAGIVENKEY00000009", "given-secret")).get_credentials()
    assert (credentials.access_key, credentials.token) == ("AKIAGIVENKEY00000009", None)


# ---------------------------------------------------------------------------
# Clients
# ---------------------------------------------------------------------------


def test_every_client_is_new_for_the_region_and_reaches_the_sdk_endpoint(aws_node_manager):
    first, second = aws_node_manager._get_client(), aws_node_manager._get_client()
    assert first is not second
    assert first.meta.service_model.service_name == "ec2" and first.meta.region_name == "us-east-1"
    # No endpoint is given: AWS_ENDPOINT_URL (the front) applies.
    assert first.meta.endpoint_url == aws_node_manager.front.url
    first.describe_vpcs()
    assert aws_node_manager.front.actions() == ["DescribeVpcs"]


def test_client_configuration_retries_in_standard_mode_with_one_attempt(aws_node_manager, monkeypatch):
    made = []

    class Recorded(botocore.config.Config):
        def __init__(self, **fields):
            made.append(copy.deepcopy(fields))  # botocore rewrites the retries map in place
            super().__init__(**fields)

    monkeypatch.setattr(botocore.config, "Config", Recorded)
    aws_node_manager._get_client()
    assert made == [{"retries": {"max_attempts": 1, "mode": "standard"}, "proxies": {}}]


def test_client_has_no_proxies_unless_the_settings_enable_one(aws_node_manager, settings_proxy_at):
    assert aws_node_manager._get_client().meta.config.proxies == {}
    settings_proxy_at(3128)
    http, https = core_settings_glbl.get_proxy_conf_tuple()
    assert aws_node_manager._get_client().meta.config.proxies == {"http": http, "https": https}


def test_requests_go_through_the_settings_proxy(aws_node_manager, console, settings_proxy_at, monkeypatch):
    # The fake console answers as the proxy: the request arrives there in proxy form.
    settings_proxy_at(console.port)
    monkeypatch.setenv("AWS_ENDPOINT_URL", "http://ec2.example.invalid")
    # The console's refusal is no EC2 reply.
    with pytest.raises(ResponseParserError):
        aws_node_manager._get_client().describe_vpcs()
    [request] = console.requests
    assert request.proxy and request.target == "http://ec2.example.invalid/"
    assert aws_node_manager.front.calls == []


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
@pytest.mark.parametrize("bypass, reaches_peer", [(True, True), (False, False)])
def test_tls_certificates_are_verified_unless_the_settings_bypass_it(
    aws_node_manager, console_tls, settings_values, monkeypatch, bypass, reaches_peer
):
    # The console over TLS with a certificate of the tests' own CA, unknown to the SDK's bundle.
    settings_values(network__bypass_ssl_verification=bypass)
    monkeypatch.setenv("AWS_ENDPOINT_URL", console_tls.tls_url)
    client = aws_node_manager._get_client()
    if reaches_peer:
        with pytest.raises(ResponseParserError):
            client.describe_vpcs()
        assert [r.method for r in console_tls.requests] == ["POST"]
    else:
        with pytest.raises(botocore.exceptions.SSLError):
            client.describe_vpcs()
        assert console_tls.requests == []


def hold_client_lock(seconds):
    """Holds the module's client lock on another thread for `seconds`; returns the thread once it holds it."""
    held = threading.Event()

    def hold():
        with cloud_machine.aws_node_manager_client_lock:
            held.set()
            time.sleep(seconds)

    thread = threading.Thread(target=hold)
    thread.start()
    held.wait()
    return thread


def test_client_lock_held_elsewhere_beyond_three_seconds_times_out_without_a_session(aws_node_manager, monkeypatch):
    sessions = []
    monkeypatch.setattr(AWSNodeManager, "_create_session", staticmethod(lambda auth: sessions.append(auth)))
    thread = hold_client_lock(4.5)
    started = time.monotonic()
    try:
        with pytest.raises(TimeoutError) as raised:
            aws_node_manager._get_client()
        waited = time.monotonic() - started
    finally:
        thread.join()
    assert raised.value.args == ()
    assert 2.9 <= waited < 4.4
    assert sessions == []


def test_client_lock_is_free_after_a_session_fails(ec2_front):
    # A profile the AWS configuration does not know fails in the SDK, under the lock.
    manager = AWSNodeManager(region(), keys(aws_profile="no-such-profile"), "ann")
    with pytest.raises(botocore.exceptions.ProfileNotFound):
        manager._get_client()
    assert not cloud_machine.aws_node_manager_client_lock.locked()
    assert ec2_front.calls == []


def test_loading_needs_no_aws_sdk_until_a_client_is_made(run_python):
    run = run_python("""
        import sys
        for name in ("boto3", "botocore"):
            sys.modules[name] = None          # not importable
        from norvanecore.cloud_machine import AWSNodeManager, aws_node_manager_client_lock
        from norvanecore.cloud_spec import AWSCloudAuth, AWSRegion
        manager = AWSNodeManager(AWSRegion("us-east-1", "US East", "use1"), AWSCloudAuth("k", "s"), "ann")
        try:
            manager._get_client()
        except ImportError as e:
            print("ImportError", aws_node_manager_client_lock.locked())
    """).check()
    assert run.stdout.split() == ["ImportError", "False"]


# ---------------------------------------------------------------------------
# Machine images
# ---------------------------------------------------------------------------


def make_images(*names, public=()):
    """Images made in moto from one instance, in the order given; those named in `public` are shared
    with everyone. Their ids by name."""
    ec2 = boto3.client("ec2")
    [instance] = ec2.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1, InstanceType="t3.micro")["Instances"]
    ids = {}
    for name in names:
        ids[name] = ec2.create_image(InstanceId=instance["InstanceId"], Name=name)["ImageId"]
        if name in public:
            ec2.modify_image_attribute(ImageId=ids[name], LaunchPermission={"Add": [{"Group": "all"}]})
    return ids


def listed_order(**filters):
    """The image ids as EC2 lists them for the name pattern (and is-public when asked)."""
    wanted = [{"Name": "name", "Values": ["NORVANE_AI_*"]}]
    wanted += [{"Name": k, "Values": [v]} for k, v in filters.items()]
    return [image["ImageId"] for image in boto3.client("ec2").describe_images(Filters=wanted)["Images"]]


@pytest.mark.parametrize(
    "call, expected_filters",
    [
        (
            lambda m: m.list_instance_templates(),
            {
                "Filter.1.Name": "name",
                "Filter.1.Value.1": "NORVANE_AI_*",
                "Filter.2.Name": "is-public",
                "Filter.2.Value.1": "true",
            },
        ),
        (
            lambda m: m.list_instance_templates(is_public=False),
            {"Filter.1.Name": "name", "Filter.1.Value.1": "NORVANE_AI_*"},
        ),
    ],
    ids=["public", "all"],
)
def test_images_are_asked_for_once_by_name_pattern_and_publicity(aws_node_manager, call, expected_filters):
    templates, result = call(aws_node_manager)
    assert templates == [] and result.success
    # Nothing else: no owner filter, no paging.
    assert aws_node_manager.front.calls[0].action == "DescribeImages"
    assert aws_node_manager.front.params("DescribeImages") == [expected_filters]
    assert aws_node_manager.front.actions() == ["DescribeImages"]


def test_images_become_templates_in_reply_order_and_unreadable_names_are_skipped(aws_node_manager):
    ids = make_images(CPU_IMAGE, UNREADABLE_IMAGE, GPU_IMAGE, UNDATED_IMAGE)
    expected = [i for i in listed_order() if i != ids[UNREADABLE_IMAGE]]

    templates, result = aws_node_manager.list_instance_templates(is_public=False)

    assert result.success and not result.error
    assert [t.instance_template_id for t in templates] == expected
    by_id = {t.instance_template_id: t for t in templates}
    cpu, gpu = by_id[ids[CPU_IMAGE]], by_id[ids[GPU_IMAGE]]
    assert (cpu.name, cpu.is_gpu, cpu.version) == (CPU_IMAGE, False, "1.4.0")
    assert (gpu.name, gpu.is_gpu) == (GPU_IMAGE, True)
    assert all(t.region is aws_node_manager.region for t in templates)


def test_public_listing_keeps_only_public_images(aws_node_manager):
    ids = make_images(CPU_IMAGE, GPU_IMAGE, public=(GPU_IMAGE,))
    templates, _ = aws_node_manager.list_instance_templates()
    assert [t.instance_template_id for t in templates] == [ids[GPU_IMAGE]]


def test_image_creation_date_loses_its_zone_and_keeps_its_clock_time(aws_node_manager, monkeypatch):
    # A local zone far from UTC: converting to local time would move the clock.
    monkeypatch.setenv("TZ", "Asia/Kolkata")
    time.tzset()
    try:
        ids = make_images(UNDATED_IMAGE)
        [image] = boto3.client("ec2").describe_images(ImageIds=[ids[UNDATED_IMAGE]])["Images"]
        written = datetime.datetime.fromisoformat(image["CreationDate"].replace("Z", "+00:00"))
        [template], _ = aws_node_manager.list_instance_templates(is_public=False)
    finally:
        monkeypatch.undo()
        time.tzset()
    assert written.utcoffset() == datetime.timedelta(0)
    assert template.created_date == written.replace(tzinfo=None)
    assert template.created_date.tzinfo is None


class RepliesWith:
    """An EC2 client stand-in answering describe_images with a fixed reply, for reply shapes moto never gives."""

    def __init__(self, reply):
        self.reply = reply

    def describe_images(self, **fields):
        return self.reply


@pytest.mark.parametrize("reply", [{}, {"Images": []}], ids=["no-images-key", "empty"])
def test_a_reply_without_images_gives_an_empty_success(ec2_front, reply):
    manager = AWSNodeManager(region(), keys(), "ann")
    manager._get_client = lambda: RepliesWith(reply)
    templates, result = manager.list_instance_templates()
    assert templates == [] and result.success


def test_an_image_without_a_creation_date_fails_the_listing(ec2_front):
    manager = AWSNodeManager(region(), keys(), "ann")
    manager._get_client = lambda: RepliesWith({"Images": [{"ImageId": "ami-1", "Name": CPU_IMAGE}]})
    with pytest.raises(KeyError):
        manager.list_instance_templates()
