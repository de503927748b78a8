"""Machine records of each kind for the websocket gateway tests, and log-message reading."""


class Tokens:
    """A token manager that hands out a given token (None included) and counts the calls."""

    def __init__(self, token="tok-1"):
        self.token = token
        self.calls = 0

    def get_access_token(self, token_validity_sec=None):
        self.calls += 1
        return self.token


def local_machine(port=50000, dns_address="127.0.0.1"):
    from norvanecore.cloud_spec import LocalCloudMachine

    node = LocalCloudMachine(dns_address=dns_address)
    node.port = port
    return node


def k8s_machine(port=443, dns_address="k8s.example", token="tok-1", instance_id="wk-7"):
    from norvanecore.cloud_spec import K8sCloudMachine

    node = K8sCloudMachine(None, instance_id, None, "uuid-k8s", "k8s-worker", dns_address, Tokens(token), port=port)
    return node


def aws_machine(port=443, dns_address="aws.example", uuid="uuid-aws"):
    from norvanecore.cloud_spec import AWSCloudMachine, AWSRegion

    node = AWSCloudMachine(
        AWSRegion("us-east-1", "US East (N. Virginia)", "N. Virginia"), "i-0123", None, uuid, "aws-worker", dns_address
    )
    node.port = port
    return node


def messages(logs):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core.websocket"]
