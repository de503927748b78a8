"""The AWS peers answer botocore as the real services would, on the profiles of `aws_profiles`."""
import boto3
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
