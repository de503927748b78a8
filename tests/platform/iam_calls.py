"""What the user_hub tests share: the AWS records of a test against moto, and the calls of an SDK client as
the caller made them (operation name and keyword arguments, recorded before the SDK checks or sends them)."""

import logging

import pytest
from log_capture import listening
from botocore.stub import Stubber

from norvanecore.cloud_spec import AWSCloudAuth, AWSRegion


def region(iam):
    return AWSRegion(iam.region, "US East (N. Virginia)", "use1")


def keys(iam):
    return AWSCloudAuth(iam.key_id, iam.secret)


def record_calls(client, calls):
    """Appends (operation, keyword arguments) of every call made on `client` to `calls`."""

    def provide(params, model, **_):
        calls.append((model.name, dict(params)))

    client.meta.events.register("provide-client-params", provide)
    return calls


@pytest.fixture
def manager(iam):
    """An AWSIAMManager on moto with the test's keys; `manager.calls` lists its IAM and STS calls."""
    from norvanecore.user_hub import AWSIAMManager

    made = AWSIAMManager(region(iam), keys(iam))
    made.calls = []
    record_calls(made.iam_client, made.calls)
    record_calls(made.sts_client, made.calls)
    return made


@pytest.fixture
def stubbed(manager):
    """The manager's IAM client answered by botocore's Stubber (replies scripted, arguments checked)."""
    with Stubber(manager.iam_client) as stubber:
        yield stubber
        stubber.assert_no_pending_responses()


@pytest.fixture
def records(caplog):
    """records(): (logger name, level name, message, has traceback) of the user_hub loggers' records."""
    with listening(caplog, "AWSIAMManager", "UserHub", alone=True) as logs:

        def read():
            return [
                (r.name, r.levelname, r.getMessage(), r.exc_info is not None)
                for r in logs.records
                if r.name in ("AWSIAMManager", "UserHub")
            ]

        yield read
