"""AWSNodeManager's EC2 key pairs against moto through the EC2 front: creation tagged with the user,
the provider's refusals as error results, deletion."""

import logging
import threading

import boto3
import botocore.exceptions
import pytest

from norvanecore.core_spec import OPResultErrorCode


def key_pairs():
    return {k["KeyName"]: k.get("Tags", []) for k in boto3.client("ec2").describe_key_pairs()["KeyPairs"]}


@pytest.mark.parametrize("username, tagged", [("ann", "ann"), (None, "Unknown"), ("", "")])
def test_create_key_pair_tags_it_with_the_user_and_returns_the_key_material(
    aws_node_manager, core_logs, username, tagged
):
    material, result = aws_node_manager.create_key_pair("ann-2026-12", username=username)

    assert result.success and result.error_code is None
    assert material.startswith("-----BEGIN")
    # The name and the one tag, nothing else (no key type or format: the provider's defaults).
    assert aws_node_manager.front.params("CreateKeyPair") == [
        {
            "KeyName": "ann-2026-12",
            "TagSpecification.1.ResourceType": "key-pair",
            "TagSpecification.1.Tag.1.Key": "norvane_username",
            "TagSpecification.1.Tag.1.Value": tagged,
        }
    ]
    assert key_pairs() == {"ann-2026-12": [{"Key": "norvane_username", "Value": tagged}]}
    assert material not in core_logs.text


@pytest.mark.parametrize(
    "code, error_code",
    [
        ("UnauthorizedOperation", OPResultErrorCode.UNAUTHORIZED_OPERATION),
        ("InvalidKeyPair.Duplicate", None),
    ],
)
def test_create_key_pair_turns_a_providers_refusal_into_an_error_result(aws_node_manager, core_logs, code, error_code):
    aws_node_manager.front.fail("CreateKeyPair", code, "Refused: " + code)
    core_logs.clear()

    material, result = aws_node_manager.create_key_pair("ann-2026-12")

    assert material is None
    assert result.error and not result.success
    assert (result.msg, result.error_code) == ("Refused: " + code, error_code)
    assert result.is_unauthorized is (error_code is not None)
    [line] = [r for r in core_logs.records if r.levelno >= logging.ERROR]
    assert line.getMessage() == "Exception occurred when tyring to create key_pair_name: ann-2026-12 username: Unknown"
    assert isinstance(line.exc_info[1], botocore.exceptions.ClientError)
    assert key_pairs() == {}


def test_create_key_pair_of_an_existing_name_gives_motos_refusal(aws_node_manager):
    boto3.client("ec2").create_key_pair(KeyName="ann-2026-12")
    material, result = aws_node_manager.create_key_pair("ann-2026-12", "ann")
    assert material is None and result.error and result.error_code is None
    assert "ann-2026-12" in result.msg


def test_create_key_pair_lets_other_failures_through(aws_node_manager):
    # The client lock held elsewhere: its TimeoutError is no provider refusal.
    from norvanecore import cloud_machine

    lock = cloud_machine.aws_node_manager_client_lock
    held, release = threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            release.wait(10)

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait(5)
    try:
        with pytest.raises(TimeoutError):
            aws_node_manager.create_key_pair("ann-2026-12", "ann")
    finally:
        release.set()
        holder.join()
    assert aws_node_manager.front.calls == []


def test_delete_key_pair_sends_the_name_and_returns_nothing(aws_node_manager):
    boto3.client("ec2").create_key_pair(KeyName="ann-2026-12")
    mark = len(aws_node_manager.front.calls)
    assert aws_node_manager.delete_key_pair("ann-2026-12") is None
    assert [(c.action, c.params) for c in aws_node_manager.front.calls[mark:]] == [
        ("DeleteKeyPair", {"KeyName": "ann-2026-12"})
    ]
    assert key_pairs() == {}


def test_delete_key_pair_raises_the_providers_refusal(aws_node_manager):
    aws_node_manager.front.fail("DeleteKeyPair", "UnauthorizedOperation", "not allowed")
    with pytest.raises(botocore.exceptions.ClientError) as caught:
        aws_node_manager.delete_key_pair("ann-2026-12")
    assert caught.value.response["Error"] == {"Code": "UnauthorizedOperation", "Message": "not allowed"}
