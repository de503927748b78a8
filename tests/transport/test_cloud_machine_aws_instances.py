"""AWSNodeManager against moto through the EC2 front: listing the user's instances, starting, rebooting,
stopping and terminating one, and the (empty) instance types."""

import logging

import boto3
import botocore.exceptions
import pytest

from norvanecore.cloud_spec import CloudInstances, NodeState

PROFILE_ARN = "arn:aws:iam::123456789012:instance-profile/team/worker-profile"


def ec2():
    return boto3.client("ec2")


def launch(owner=None, instance_type="m5.large", uuid=None, name=None, key_name=None, profile=False):
    """One instance in moto, tagged as given; its id."""
    tags = [
        {"Key": k, "Value": v}
        for k, v in (("norvane_uuid", uuid), ("Name", name), ("norvane_username", owner))
        if v is not None
    ]
    extra = {}
    if tags:
        extra["TagSpecifications"] = [{"ResourceType": "instance", "Tags": tags}]
    if key_name:
        ec2().create_key_pair(KeyName=key_name)
        extra["KeyName"] = key_name
    if profile:
        iam = boto3.client("iam")
        iam.create_instance_profile(InstanceProfileName="worker-profile", Path="/team/")
        extra["IamInstanceProfile"] = {"Arn": PROFILE_ARN}
    [instance] = ec2().run_instances(
        ImageId="ami-12c6146b", MinCount=1, MaxCount=1, InstanceType=instance_type, **extra
    )["Instances"]
    return instance["InstanceId"]


def sent_since(front, mark):
    return [(call.action, call.params) for call in front.calls[mark:]]


def catalogue_entry(instance_type):
    return next(d for d in CloudInstances.instance_type_list if d.instance_type == instance_type)


# ---------------------------------------------------------------------------
# list_instances
# ---------------------------------------------------------------------------


def test_list_instances_lists_the_users_instances_in_reply_order_as_aws_machines(aws_node_manager):
    front = aws_node_manager.front
    full = launch("ann", uuid="u-1", name="worker one", key_name="ann-key", profile=True)
    launch("bob", uuid="u-2", name="bob's")
    launch(None)
    bare = launch("ann", instance_type="g4dn.xlarge")
    mark = len(front.calls)

    machines, result = aws_node_manager.list_instances()

    assert result.success and not result.error
    # One request, the user filter alone: no state filter, no paging.
    assert sent_since(front, mark) == [
        ("DescribeInstances", {"Filter.1.Name": "tag:norvane_username", "Filter.1.Value.1": "ann"})
    ]
    assert [m.instance_id for m in machines] == [full, bare]
    first, second = machines
    assert type(first).__name__ == "AWSCloudMachine"
    assert first.region is aws_node_manager.region
    assert first.instance_type_def is catalogue_entry("m5.large")
    assert (first.uuid, first.name, first.state) == ("u-1", "worker one", NodeState.RUNNING)
    assert first.dns_address.startswith("ec2-") and first.dns_address.endswith(".amazonaws.com")
    assert (first.instance_profile_name, first.key_pair_name, first.instance_config) == (
        "worker-profile",
        "ann-key",
        None,
    )
    # Only the user tag: no uuid or name, no profile, no key pair.
    assert second.instance_type_def is catalogue_entry("g4dn.xlarge")
    assert (second.uuid, second.name, second.instance_profile_name, second.key_pair_name) == ("-", "-", None, None)


@pytest.mark.parametrize(
    "user, sent",
    [
        ("*", r"\*"),
        ("ann?", r"ann\?"),
        ("a*e", r"a\*e"),
    ],
    ids=["star", "question-mark", "inner-star"],
)
def test_list_instances_matches_the_user_name_as_written_not_as_a_wildcard(aws_node_manager, user, sent):
    from norvanecore.cloud_machine import AWSNodeManager

    launch("ann")
    launch("annie")
    own = launch(user)
    manager = AWSNodeManager(aws_node_manager.region, aws_node_manager.auth, user)
    mark = len(aws_node_manager.front.calls)

    machines, _ = manager.list_instances()

    # EC2 reads "*" and "?" in a filter value as wildcards; escaped, they match only themselves.
    assert sent_since(aws_node_manager.front, mark) == [
        ("DescribeInstances", {"Filter.1.Name": "tag:norvane_username", "Filter.1.Value.1": sent})
    ]
    assert [m.instance_id for m in machines] == [own]


def test_list_instances_escapes_a_backslash_before_the_wildcards(aws_node_manager):
    from norvanecore.cloud_machine import AWSNodeManager

    # Checked on the wire only: moto reads an escaped backslash as two.
    manager = AWSNodeManager(aws_node_manager.region, aws_node_manager.auth, "a\\*")
    manager.list_instances()
    [fields] = aws_node_manager.front.params("DescribeInstances")
    assert fields["Filter.1.Value.1"] == "a\\\\\\*"


def test_list_instances_of_a_region_without_the_users_instances_is_an_empty_success(aws_node_manager):
    launch("bob")
    machines, result = aws_node_manager.list_instances()
    assert machines == [] and result.success


@pytest.mark.parametrize(
    "change, state",
    [
        (None, NodeState.RUNNING),
        ("stop_instances", NodeState.STOPPED),
        ("terminate_instances", NodeState.TERMINATED),
    ],
)
def test_list_instances_reads_every_state_as_its_node_state(aws_node_manager, change, state):
    instance_id = launch("ann")
    if change:
        getattr(ec2(), change)(InstanceIds=[instance_id])
    [machine], _ = aws_node_manager.list_instances()
    assert machine.state is state


class RepliedClient:
    """An EC2 client answering describe_instances with a given reply: states and names moto never gives."""

    def __init__(self, *instances):
        self.reply = {"Reservations": [{"Instances": list(instances)}]}

    def describe_instances(self, **fields):
        return self.reply


def described(state="running", public="ec2-1-2-3-4.compute-1.amazonaws.com", instance_id="i-1"):
    return {
        "InstanceId": instance_id,
        "InstanceType": "m5.large",
        "State": {"Name": state},
        "Tags": [{"Key": "norvane_username", "Value": "ann"}],
        "PublicDnsName": public,
        "PrivateDnsName": "ip-10-0-0-1.ec2.internal",
    }


@pytest.mark.parametrize(
    "state, node_state",
    [
        ("pending", NodeState.PENDING),
        ("stopping", NodeState.STOPPING),
        ("shutting-down", NodeState.SHUTTING_DOWN),
        ("RUNNING", NodeState.RUNNING),
    ],
)
def test_list_instances_capitalises_only_the_first_letter_of_the_state(aws_node_manager, state, node_state):
    aws_node_manager._get_client = lambda: RepliedClient(described(state))
    [machine], _ = aws_node_manager.list_instances()
    assert machine.state is node_state


def test_list_instances_refuses_a_state_node_state_does_not_know(aws_node_manager):
    aws_node_manager._get_client = lambda: RepliedClient(described(), described("hibernating", instance_id="i-2"))
    with pytest.raises(ValueError, match="^AWS state Hibernating is not a valid Worker state$"):
        aws_node_manager.list_instances()


@pytest.mark.parametrize(
    "public, address",
    [
        ("", "ip-10-0-0-1.ec2.internal"),
        ("ec2-", "ip-10-0-0-1.ec2.internal"),
        ("ec2-1", "ec2-1"),
    ],
)
def test_list_instances_takes_a_public_name_of_five_characters_or_more(aws_node_manager, public, address):
    aws_node_manager._get_client = lambda: RepliedClient(described(public=public))
    [machine], _ = aws_node_manager.list_instances()
    assert machine.dns_address == address


def test_list_instances_takes_the_private_name_when_the_public_one_is_empty(aws_node_manager):
    instance_id = launch("ann")
    [reservation] = ec2().describe_instances(InstanceIds=[instance_id])["Reservations"]
    private = reservation["Instances"][0]["PrivateDnsName"]
    aws_node_manager.front.blank_public_dns_names()
    [machine], _ = aws_node_manager.list_instances()
    assert private and machine.dns_address == private


def test_list_instances_fails_whole_on_an_instance_type_missing_from_the_catalogue(aws_node_manager):
    launch("ann")
    launch("ann", instance_type="t2.micro")
    assert all(d.instance_type != "t2.micro" for d in CloudInstances.instance_type_list)
    with pytest.raises(AssertionError):
        aws_node_manager.list_instances()


def test_list_instances_raises_the_providers_refusal(aws_node_manager):
    aws_node_manager.front.fail("DescribeInstances", "UnauthorizedOperation", "You are not authorized")
    with pytest.raises(botocore.exceptions.ClientError) as caught:
        aws_node_manager.list_instances()
    assert caught.value.response["Error"]["Code"] == "UnauthorizedOperation"
    assert aws_node_manager.front.actions() == ["DescribeInstances"]


# ---------------------------------------------------------------------------
# start_node, stop_node, terminate_node
# ---------------------------------------------------------------------------

START = ("StartInstances", {"DryRun": "false"})
REBOOT = ("RebootInstances", {"DryRun": "false"})
WAIT = ("DescribeInstanceStatus", {})


@pytest.mark.parametrize(
    "call, stopped_first, sent",
    [
        (lambda m, i: m.start_node(i), True, [START]),
        (lambda m, i: m.start_node(i, reboot=True), False, [REBOOT]),
        (lambda m, i: m.start_node(i, wait_until_cloud_provider_ready=True), True, [START, WAIT]),
        (lambda m, i: m.start_node(i, wait_until_cloud_provider_ready=True, reboot=True), False, [REBOOT, WAIT]),
    ],
    ids=["start", "reboot", "start-and-wait", "reboot-and-wait"],
)
def test_start_node_sends_one_start_or_reboot_and_waits_only_when_asked(
    aws_node_manager, core_logs, call, stopped_first, sent
):
    instance_id = launch("ann")
    if stopped_first:
        ec2().stop_instances(InstanceIds=[instance_id])
    mark = len(aws_node_manager.front.calls)
    core_logs.clear()

    assert call(aws_node_manager, instance_id) is None

    assert sent_since(aws_node_manager.front, mark) == [(a, {"InstanceId.1": instance_id, **p}) for a, p in sent]
    [reservation] = ec2().describe_instances(InstanceIds=[instance_id])["Reservations"]
    assert reservation["Instances"][0]["State"]["Name"] == "running"
    messages = [r.getMessage() for r in core_logs.records]
    waited = WAIT in sent
    assert ("Waiting until AWS states Worker is ready" in messages) is waited
    assert ("AWS stated Worker is ready" in messages) is waited
    assert not [r for r in core_logs.records if r.levelno >= logging.ERROR]


def test_start_node_survives_a_failed_wait_and_logs_it(aws_node_manager, core_logs):
    instance_id = launch("ann")
    aws_node_manager.front.fail("DescribeInstanceStatus", "InternalError", "status unavailable")
    core_logs.clear()

    assert aws_node_manager.start_node(instance_id, wait_until_cloud_provider_ready=True) is None

    assert aws_node_manager.front.actions()[-2:] == ["StartInstances", "DescribeInstanceStatus"]
    [failure] = [r for r in core_logs.records if r.levelno >= logging.ERROR]
    assert failure.getMessage() == "AWS wait failed." and failure.exc_info is not None
    assert "status unavailable" in str(failure.exc_info[1])
    messages = [r.getMessage() for r in core_logs.records]
    assert "Waiting until AWS states Worker is ready" in messages
    assert "AWS stated Worker is ready" not in messages


def test_stop_node_forces_a_stop_without_hibernation(aws_node_manager):
    instance_id = launch("ann")
    mark = len(aws_node_manager.front.calls)
    assert aws_node_manager.stop_node(instance_id) is None
    assert sent_since(aws_node_manager.front, mark) == [
        ("StopInstances", {"InstanceId.1": instance_id, "Hibernate": "false", "DryRun": "false", "Force": "true"})
    ]
    [reservation] = ec2().describe_instances(InstanceIds=[instance_id])["Reservations"]
    assert reservation["Instances"][0]["State"]["Name"] == "stopped"


@pytest.mark.parametrize("stop_reason", [None, "idle for an hour"])
def test_terminate_node_sends_the_same_request_whatever_the_stop_reason(aws_node_manager, stop_reason):
    instance_id = launch("ann")
    mark = len(aws_node_manager.front.calls)
    result = aws_node_manager.terminate_node(instance_id, stop_reason=stop_reason)
    assert result.success and result.msg is None
    assert sent_since(aws_node_manager.front, mark) == [
        ("TerminateInstances", {"InstanceId.1": instance_id, "DryRun": "false"})
    ]
    [reservation] = ec2().describe_instances(InstanceIds=[instance_id])["Reservations"]
    assert reservation["Instances"][0]["State"]["Name"] == "terminated"


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.start_node("i-0123456789abcdef0"),
        lambda m: m.start_node("i-0123456789abcdef0", reboot=True),
        lambda m: m.stop_node("i-0123456789abcdef0"),
        lambda m: m.terminate_node("i-0123456789abcdef0"),
    ],
    ids=["start", "reboot", "stop", "terminate"],
)
def test_lifecycle_operations_raise_the_providers_refusal(aws_node_manager, call):
    with pytest.raises(botocore.exceptions.ClientError) as caught:
        call(aws_node_manager)
    assert caught.value.response["Error"]["Code"] == "InvalidInstanceID.NotFound"
    assert len(aws_node_manager.front.calls) == 1


def test_list_instance_types_is_an_empty_success_without_any_request(aws_node_manager):
    types, result = aws_node_manager.list_instance_types()
    assert types == [] and result.success
    assert aws_node_manager.front.calls == []
