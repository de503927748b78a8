"""The machine's processes as /proc lists them, read independently of the package: who is in a process group
and whether a process still runs (a zombie, ended but not reaped, has ended)."""
import os


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except OSError:
        return None
    return fields[0].decode(), int(fields[2])


def running(pid) -> bool:
    stat = _stat(pid)
    return stat is not None and stat[0] not in ("Z", "X")


def group_members(group) -> list:
    """The running processes whose process group is `group`."""
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and (_stat(p) or ("Z", -1))[1] == group
            and running(p)]
