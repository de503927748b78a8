"""The AWS peers answer botocore as the real services would, on the profiles of `aws_profiles`."""

import boto3
import botocore.config
import botocore.exceptions
import pytest


def test_moto_answers_assume_role_with_temporary_credentials(aws_profiles):
    before = len(aws_profiles.moto.request_lines())
    creds = boto3.Session(profile_name="role").get_credentials()
    frozen = creds.get_frozen_credentials()
    assert frozen.access_key.startswith("ASIA")
    assert frozen.secret_key and frozen.token
    assert any('"POST / HTTP/1.1" 200' in line for line in aws_profiles.moto.request_lines()[before:])


def test_sso_portal_refuses_the_cached_token(aws_profiles):
    creds = boto3.Session(profile_name="sso-cached").get_credentials()
    with pytest.raises(botocore.exceptions.UnauthorizedSSOTokenError):
        creds.get_frozen_credentials()
    [sent] = aws_profiles.sso.requests
    assert sent.path == "/federation/credentials"
    assert dict(sent.query) == {"role_name": "Reader", "account_id": "123456789012"}
    assert sent.header("x-amz-sso_bearer_token") == aws_profiles.sso_token


def test_sso_profile_without_cache_fails_before_any_request(aws_profiles):
    creds = boto3.Session(profile_name="sso-no-cache").get_credentials()
    with pytest.raises(botocore.exceptions.SSOTokenLoadError):
        creds.get_frozen_credentials()
    assert aws_profiles.sso.requests == []


def test_region_only_profile_has_no_credentials(aws_profiles):
    assert boto3.Session(profile_name="region-only").get_credentials() is None


# ---------------------------------------------------------------------------
# The EC2 front before moto
# ---------------------------------------------------------------------------


def ec2():
    return boto3.client("ec2", config=botocore.config.Config(retries={"max_attempts": 1, "mode": "standard"}))


def launch_one(client):
    [instance] = client.run_instances(
        ImageId="ami-12c6146b",
        MinCount=1,
        MaxCount=1,
        InstanceType="t2.micro",
        TagSpecifications=[{"ResourceType": "instance", "Tags": [{"Key": "user", "Value": "ann"}]}],
    )["Instances"]
    return instance["InstanceId"]


def test_front_forwards_to_moto_and_records_ec2_actions_with_their_fields_in_order(ec2_front):
    client = ec2()
    instance_id = launch_one(client)
    client.stop_instances(InstanceIds=[instance_id], Force=True)
    boto3.client("sts").get_caller_identity()  # forwarded, but not an EC2 action

    assert ec2_front.actions() == ["RunInstances", "StopInstances"]
    [run] = ec2_front.params("RunInstances")
    assert list(run) == [
        "ImageId",
        "MinCount",
        "MaxCount",
        "InstanceType",
        "TagSpecification.1.ResourceType",
        "TagSpecification.1.Tag.1.Key",
        "TagSpecification.1.Tag.1.Value",
        "ClientToken",
    ]
    assert run["TagSpecification.1.Tag.1.Value"] == "ann"
    assert ec2_front.params("StopInstances") == [{"InstanceId.1": instance_id, "Force": "true"}]
    [reservation] = client.describe_instances()["Reservations"]
    assert reservation["Instances"][0]["State"]["Name"] == "stopped"


def test_front_reset_empties_moto_and_forgets_records_and_requests(ec2_front):
    client = ec2()
    launch_one(client)
    ec2_front.fail("DescribeInstances", "InternalError")
    ec2_front.blank_public_dns_names()
    ec2_front.reset()
    assert ec2_front.calls == []
    assert client.describe_instances()["Reservations"] == []
    instance_id = launch_one(client)
    [reservation] = client.describe_instances(InstanceIds=[instance_id])["Reservations"]
    assert reservation["Instances"][0]["PublicDnsName"]


def wait_for_status_ok(client):
    client.get_waiter("instance_status_ok").wait(
        InstanceIds=[launch_one(client)], WaiterConfig={"Delay": 1, "MaxAttempts": 2}
    )


def create_key_pair(client):
    client.create_key_pair(KeyName="ann-key")


@pytest.mark.parametrize(
    "action, code, call",
    [
        ("CreateKeyPair", "UnauthorizedOperation", create_key_pair),
        ("DescribeInstanceStatus", "InternalError", wait_for_status_ok),
    ],
)
def test_front_answers_a_failed_action_with_an_ec2_error_reply(ec2_front, action, code, call):
    ec2_front.fail(action, code, "You are not authorized to perform this operation. <&>")
    client = ec2()
    with pytest.raises((botocore.exceptions.ClientError, botocore.exceptions.WaiterError)) as caught:
        call(client)
    error = getattr(caught.value, "response", None) or caught.value.last_response
    assert error["Error"] == {"Code": code, "Message": "You are not authorized to perform this operation. <&>"}
    assert error["ResponseMetadata"]["HTTPStatusCode"] == 400
    assert error["ResponseMetadata"]["RequestId"]
    assert ec2_front.actions().count(action) == 1  # recorded, and sent once
    # The refused request never reached moto; other actions still do.
    assert client.describe_key_pairs()["KeyPairs"] == []


def test_front_gives_instances_without_a_public_address_an_empty_public_dns_name(ec2_front):
    client = ec2()
    stopped, running = launch_one(client), launch_one(client)
    client.stop_instances(InstanceIds=[stopped])
    names = {
        i["InstanceId"]: i["PublicDnsName"] for r in client.describe_instances()["Reservations"] for i in r["Instances"]
    }
    assert names[stopped] == "" and names[running].startswith("ec2-")


def test_front_blanks_public_dns_names_of_described_instances_on_request(ec2_front):
    client = ec2()
    instance_id = launch_one(client)

    def described():
        [reservation] = client.describe_instances(InstanceIds=[instance_id])["Reservations"]
        return reservation["Instances"][0]

    assert described()["PublicDnsName"]
    ec2_front.blank_public_dns_names()
    instance = described()
    assert instance["PublicDnsName"] == ""
    assert instance["PrivateDnsName"] and instance["InstanceId"] == instance_id
