"""Node managers and machine records for the node-management tests."""

import threading
import time
from contextlib import contextmanager


def aws_node(instance_id, uuid=None, ready=False, state=None):
    from norvanecore.cloud_spec import AWSCloudMachine, AWSRegion, NodeState

    node = AWSCloudMachine(
        AWSRegion("us-east-1", "US East (N. Virginia)", "N. Virginia"),
        instance_id,
        None,
        uuid or "uuid-" + instance_id,
        "worker-" + instance_id,
        "aws.example",
        state=state or NodeState.RUNNING,
    )
    node.ready = ready
    return node


def local_node(instance_id, port, state=None, process_ids=()):
    """A machine reached at 127.0.0.1:port (the fake worker's port, or one nobody listens on)."""
    from norvanecore.cloud_spec import LocalCloudMachine, NodeState

    node = LocalCloudMachine(
        instance_id=instance_id, uuid="uuid-" + instance_id, dns_address="127.0.0.1", state=state or NodeState.RUNNING
    )
    node.port = port
    node.process_id_list = list(process_ids)
    return node


def scripted_manager(listing=None):
    """A node manager whose list_instances answers `listing()` (a pair) and counts its calls."""
    from norvanecore import cloud_machine as cm

    class Scripted(cm.NodeManager):
        def launch_node(self, *args, **kwargs):
            return None, None

        def list_instances(self):
            self.listed += 1
            return listing()

        def start_node(self, instance_id, wait_until_cloud_provider_ready=False, reboot=False):
            pass

        def stop_node(self, instance_id):
            pass

        def terminate_node(self, instance_id, stop_reason=None):
            return None

        def list_instance_templates(self, is_public=True):
            return [], None

        def list_instance_types(self):
            return [], None

    manager = Scripted("region")
    manager.listed = 0
    return manager


@contextmanager
def held_elsewhere(lock, seconds=3.6):
    """Holds `lock` on another thread for `seconds` (taken before the block starts)."""
    taken = threading.Event()

    def hold():
        with lock:
            taken.set()
            release.wait(seconds)

    release = threading.Event()
    thread = threading.Thread(target=hold)
    thread.start()
    assert taken.wait(5)
    try:
        yield
    finally:
        release.set()
        thread.join()


def timeouts_while_held(lock, calls, seconds=6.0):
    """Runs each of `calls` ({name: function}) on its own thread while `lock` is held elsewhere; gives
    {name: (the TimeoutError's args, seconds waited)} for the calls that timed out."""
    outcomes = {}

    def attempt(name, call):
        start = time.monotonic()
        try:
            call()
        except TimeoutError as e:
            outcomes[name] = (e.args, time.monotonic() - start)

    with held_elsewhere(lock, seconds):
        threads = [threading.Thread(target=attempt, args=item) for item in calls.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
    return outcomes
