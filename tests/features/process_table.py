"""This machine's processes as /proc lists them (Linux), for tests that start real processes and check which are
left."""

import os


def stat(pid):
    """(state, process group) of a process as /proc lists it, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            # The command name in parentheses may hold blanks and ")": the fields start after its last ")".
            fields = f.read().rsplit(b")", 1)[1].split()
    except OSError:
        return None
    return fields[0].decode(), int(fields[2])


def running(pid) -> bool:
    """The process exists and has not ended (a zombie, ended but not reaped, has ended)."""
    found = stat(pid)
    return found is not None and found[0] not in ("Z", "X")


def group_members(group) -> list:
    """The processes of the group that still run, in /proc's order."""
    members = []
    for name in os.listdir("/proc"):
        found = stat(name) if name.isdigit() else None
        if found is not None and found[1] == group and found[0] not in ("Z", "X"):
            members.append(int(name))
    return members
