"""AWSNodeManager.launch_node against moto through the EC2 front: the one RunInstances request and its
fields, the start-up script the instance receives, the custom subnet, dry runs, EC2's refusals sorted by
code, the status wait, and the record handed back."""

import base64
import json
import logging

import boto3
import botocore.exceptions
import pytest

from norvanecore.cloud_spec import (
    AdditionalParams,
    CloudInstanceConfig,
    CloudInstances,
    InstanceTemplate,
    LocalCloudAuth,
    NodeState,
)
from norvanecore.core_spec import OPResultErrorCode

IMAGE_ID = "ami-12c6146b"  # one of moto's own images
GROUP_ACTIONS = [
    "DescribeSecurityGroups",
    "DescribeVpcs",
    "CreateSecurityGroup",
    "DescribeSecurityGroupRules",
    "AuthorizeSecurityGroupIngress",
]


def instance_type(name="t3.micro"):
    return next(d for d in CloudInstances.instance_type_list if d.instance_type == name)


def config(manager, **fields):
    values = dict(
        disk_size=30,
        launch_instance_settings={"app": "v1"},
        key_pair_name="ann-key",
        instance_template=InstanceTemplate(IMAGE_ID, manager.region),
        name="worker one",
    )
    values.update(fields)
    return CloudInstanceConfig(**values)


def script(settings, profiler_line=""):
    encoded = base64.b64encode(json.dumps(settings).encode("utf-8")).decode("ascii")
    return (
        "#!/bin/bash\n" + profiler_line + "\n" + "sh /home/ubuntu/.norvane/prepare_cloud_machine.sh " + encoded + "\n\n"
    )


def user_data_of(instance_id):
    """The user data the instance received, as text."""
    value = boto3.client("ec2").describe_instance_attribute(InstanceId=instance_id, Attribute="userData")
    return base64.b64decode(value["UserData"]["Value"]).decode("utf-8")


def instances():
    return [i for r in boto3.client("ec2").describe_instances()["Reservations"] for i in r["Instances"]]


def group_id():
    [group] = boto3.client("ec2").describe_security_groups(GroupNames=["norvane-security-group"])["SecurityGroups"]
    return group["GroupId"]


def messages(logs, level):
    return [r.getMessage() for r in logs.records if r.levelno == level]


def test_launch_sends_one_request_with_every_field_and_returns_a_starting_record(aws_node_manager, core_logs):
    manager, front = aws_node_manager, aws_node_manager.front
    cfg = config(manager)
    # Credentials, auto shut-down and additional parameters are accepted and change nothing.
    machine, result = manager.launch_node(
        instance_type(),
        cfg,
        auth=LocalCloudAuth(),
        username="bob",
        auto_shut_down_minutes=30,
        additional_params=AdditionalParams({"k": "v"}),
    )

    assert result.success and not result.error
    # The group first (created here, with its rules), then the launch; no status wait.
    assert front.actions() == GROUP_ACTIONS + ["RunInstances"]
    [sent] = front.params("RunInstances")
    sent.pop("ClientToken")  # the SDK's own idempotency token
    assert sent == {
        "BlockDeviceMapping.1.DeviceName": "/dev/sda1",
        "BlockDeviceMapping.1.Ebs.VolumeSize": "30",
        "BlockDeviceMapping.1.Ebs.VolumeType": "gp3",
        "DryRun": "false",
        "ImageId": IMAGE_ID,
        "InstanceType": "t3.micro",
        "KeyName": "ann-key",
        "MaxCount": "1",
        "MinCount": "1",
        "UserData": base64.b64encode(script({"app": "v1"}).encode()).decode(),
        "SecurityGroupId.1": group_id(),
        "IamInstanceProfile.Name": "",
        "SubnetId": "",
        "TagSpecification.1.ResourceType": "instance",
        # The user of this call, not the manager's own ("ann").
        "TagSpecification.1.Tag.1.Key": "norvane_uuid",
        "TagSpecification.1.Tag.1.Value": cfg.uuid,
        "TagSpecification.1.Tag.2.Key": "Name",
        "TagSpecification.1.Tag.2.Value": "worker one",
        "TagSpecification.1.Tag.3.Key": "norvane_username",
        "TagSpecification.1.Tag.3.Value": "bob",
    }

    [instance] = instances()
    assert type(machine).__name__ == "AWSCloudMachine"
    assert machine.instance_id == instance["InstanceId"]
    assert machine.region is manager.region and machine.instance_type_def is instance_type()
    assert (machine.uuid, machine.name, machine.state) == (cfg.uuid, "worker one", NodeState.STARTING)
    assert machine.dns_address == instance["PublicDnsName"] and len(machine.dns_address) > 4
    assert machine.key_pair_name == "ann-key" and machine.instance_config is cfg
    assert machine.instance_profile_name is None and machine.additional_params is None
    assert {t["Key"]: t["Value"] for t in instance["Tags"]} == {
        "norvane_uuid": cfg.uuid,
        "Name": "worker one",
        "norvane_username": "bob",
    }
    # The record is not stored: the next refresh brings it in.
    assert manager.get_node_list() == []
    [response_line] = [m for m in messages(core_logs, logging.DEBUG) if m.startswith("Start new Worker response:")]
    assert response_line.startswith("Start new Worker response:\n {") and machine.instance_id in response_line
    assert messages(core_logs, logging.ERROR) == []


@pytest.mark.parametrize(
    "seconds, settings, profiler_line",
    [
        (0, None, ""),
        (-5, {"app": "v1"}, ""),
        (60, {"app": "caf\u00e9", "n": [1, 2]}, "echo '60' > /home/ubuntu/.norvane/profile.requested"),
    ],
    ids=["no-profiler-no-settings", "negative-profiler", "profiler-60"],
)
def test_instance_receives_the_four_line_start_up_script(
    aws_node_manager, settings_values, core_logs, seconds, settings, profiler_line
):
    settings_values(development_settings__profiler_node_second=seconds)
    machine, result = aws_node_manager.launch_node(
        instance_type(), config(aws_node_manager, launch_instance_settings=settings), username="bob"
    )
    assert result.success
    # JSON's default form with \u escapes, then Base64; a configuration without settings sends null.
    assert user_data_of(machine.instance_id) == script(settings, profiler_line)
    warnings = messages(core_logs, logging.WARNING)
    if seconds > 0:
        assert warnings == [f"Profiler requested! Node will run profiler for {seconds} seconds and quit"]
    else:
        assert warnings == []


@pytest.mark.parametrize(
    "subnet, sent",
    [
        ("", ""),
        ("subnet-12", ""),  # 9 characters count as unset
        ("subnet-123", "subnet-123"),
    ],
)
def test_custom_subnet_is_sent_only_when_longer_than_nine_characters(aws_node_manager, settings_values, subnet, sent):
    settings_values(network__aws_custom_subnet=subnet)
    machine, result = aws_node_manager.launch_node(
        instance_type(), config(aws_node_manager), username="bob", dry_run=True
    )
    assert machine is None and result.error_code == OPResultErrorCode.DRY_RUN_OPERATION
    [fields] = aws_node_manager.front.params("RunInstances")
    assert fields["SubnetId"] == sent and fields["DryRun"] == "true"


def test_launch_into_the_users_own_network(aws_node_manager, settings_values):
    ec2 = boto3.client("ec2")
    vpc = ec2.create_vpc(CidrBlock="10.20.0.0/16")["Vpc"]["VpcId"]
    subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.20.1.0/24")["Subnet"]["SubnetId"]
    settings_values(network__aws_custom_vpc=vpc, network__aws_custom_subnet=subnet)
    mark = len(aws_node_manager.front.calls)

    machine, result = aws_node_manager.launch_node(instance_type(), config(aws_node_manager), username="bob")

    assert result.success
    # The group goes into the user's VPC, with no default-VPC lookup.
    assert "DescribeVpcs" not in aws_node_manager.front.actions()[mark:]
    [group] = ec2.describe_security_groups(GroupNames=["norvane-security-group"])["SecurityGroups"]
    assert group["VpcId"] == vpc
    [instance] = [i for i in instances() if i["InstanceId"] == machine.instance_id]
    assert instance["SubnetId"] == subnet
    # No public name in that subnet: the private one is the address.
    assert not instance.get("PublicDnsName")
    assert machine.dns_address == instance["PrivateDnsName"]


def test_dry_run_answered_by_ec2_launches_nothing_and_logs_no_error(aws_node_manager, core_logs):
    machine, result = aws_node_manager.launch_node(
        instance_type(), config(aws_node_manager), username="dry_run", dry_run=True
    )
    assert machine is None
    assert result.error and result.error_code == OPResultErrorCode.DRY_RUN_OPERATION and result.msg is None
    assert messages(core_logs, logging.ERROR) == []
    # The group is made ready for a dry run too.
    assert aws_node_manager.front.actions() == GROUP_ACTIONS + ["RunInstances"]
    assert instances() == []


@pytest.mark.parametrize(
    "action, code, message, result_code, result_msg, logged",
    [
        ("RunInstances", "DryRunOperation", "Would have succeeded", OPResultErrorCode.DRY_RUN_OPERATION, None, None),
        (
            "RunInstances",
            "OptInRequired",
            "Subscribe first",
            OPResultErrorCode.OPT_IN_REQUIRED,
            None,
            "Exception occurred when starting Worker",
        ),
        (
            "RunInstances",
            "InsufficientInstanceCapacity",
            "No capacity",
            None,
            "No capacity",
            "Exception occurred when tyring to starting Worker",
        ),
        (
            "RunInstances",
            "UnauthorizedOperation",
            "Not for you",
            None,
            "Not for you",
            "Exception occurred when tyring to starting Worker",
        ),
        # A refusal on the way to the launch is sorted the same way; the launch is not sent.
        (
            "DescribeSecurityGroupRules",
            "UnauthorizedOperation",
            "No rules for you",
            None,
            "No rules for you",
            "Exception occurred when tyring to starting Worker",
        ),
    ],
    ids=["dry-run", "opt-in", "capacity", "unauthorized", "group-rules"],
)
def test_ec2_refusals_are_sorted_by_their_code(
    aws_node_manager, core_logs, action, code, message, result_code, result_msg, logged
):
    aws_node_manager.front.fail(action, code, message)
    machine, result = aws_node_manager.launch_node(instance_type(), config(aws_node_manager), username="bob")
    assert machine is None and result.error
    assert (result.error_code, result.msg) == (result_code, result_msg)
    errors = [r for r in core_logs.records if r.levelno == logging.ERROR]
    if logged is None:
        assert errors == []
    else:
        [record] = errors
        assert record.getMessage() == logged
        assert isinstance(record.exc_info[1], botocore.exceptions.ClientError)
    assert instances() == []
    if action != "RunInstances":
        assert "RunInstances" not in aws_node_manager.front.actions()


@pytest.mark.parametrize("disk_size", [None, 0])
def test_launch_without_a_disk_size_fails_before_any_request(aws_node_manager, disk_size):
    with pytest.raises(AssertionError, match="^No disk size provided$"):
        aws_node_manager.launch_node(instance_type(), config(aws_node_manager, disk_size=disk_size), username="bob")
    assert aws_node_manager.front.calls == []


def test_launch_without_an_image_fails_after_the_group_is_ready(aws_node_manager):
    with pytest.raises(AssertionError) as raised:
        aws_node_manager.launch_node(instance_type(), config(aws_node_manager, instance_template=None), username="bob")
    assert raised.value.args == ()
    # The group work stays.
    assert aws_node_manager.front.actions() == GROUP_ACTIONS
    assert group_id()


def test_configuration_without_a_name_launches_as_question_mark(aws_node_manager):
    machine, result = aws_node_manager.launch_node(instance_type(), config(aws_node_manager, name=None), username="bob")
    assert result.success and machine.name == "?"
    [fields] = aws_node_manager.front.params("RunInstances")
    assert (fields["TagSpecification.1.Tag.2.Key"], fields["TagSpecification.1.Tag.2.Value"]) == ("Name", "?")


def test_launch_waits_for_the_status_checks_when_asked(aws_node_manager, core_logs):
    machine, result = aws_node_manager.launch_node(
        instance_type(), config(aws_node_manager), username="bob", wait_until_cloud_provider_ready=True
    )
    assert result.success and machine.state == NodeState.STARTING
    front = aws_node_manager.front
    assert front.actions()[-2:] == ["RunInstances", "DescribeInstanceStatus"]
    assert front.params("DescribeInstanceStatus") == [{"InstanceId.1": machine.instance_id}]
    debug = messages(core_logs, logging.DEBUG)
    assert debug.index("Waiting until AWS states Worker is ready") < debug.index("AWS stated Worker is ready")


def test_a_failed_status_wait_reaches_the_caller_and_the_instance_keeps_running(aws_node_manager):
    aws_node_manager.front.fail("DescribeInstanceStatus", "UnauthorizedOperation", "No status for you")
    with pytest.raises(botocore.exceptions.WaiterError):
        aws_node_manager.launch_node(
            instance_type(), config(aws_node_manager), username="bob", wait_until_cloud_provider_ready=True
        )
    [instance] = instances()
    assert instance["State"]["Name"] in ("pending", "running")
