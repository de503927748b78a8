"""Changes made by hand to the fields of a ZIP archive written by zipfile (no ZIP64, no comment): each gives the
bytes of the damaged archive, so tests and the fuzzing sweep meet the faults a changed byte or two makes."""

import struct
import zlib

END = b"PK\x05\x06"


def _end(data):
    e = data.rfind(END)
    count, cd_size, cd_offset = struct.unpack("<HII", data[e + 10 : e + 20])
    return e, count, cd_size, cd_offset


def members(data):
    """(central entry position, local header position, name) of each member, in the directory's order."""
    _, count, _, at = _end(data)
    out = []
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack("<HHH", data[at + 28 : at + 34])
        (local,) = struct.unpack("<I", data[at + 42 : at + 46])
        out.append((at, local, data[at + 46 : at + 46 + name_len]))
        at += 46 + name_len + extra_len + comment_len
    return out


def _put(data, at, fmt, *values):
    data = bytearray(data)
    data[at : at + struct.calcsize(fmt)] = struct.pack(fmt, *values)
    return bytes(data)


def directory_size(data, delta):
    """The end record's directory size changed: zipfile then lists fewer (or garbled) members."""
    e, _, cd_size, _ = _end(data)
    return _put(data, e + 12, "<I", cd_size + delta)


def entry_count(data, delta):
    """Both entry counts of the end record changed."""
    e, count, _, _ = _end(data)
    return _put(data, e + 8, "<HH", count + delta, count + delta)


def drop_entry(data, index):
    """The central entry of one member cut out, the end record made consistent: its bytes stay unlisted."""
    e, count, cd_size, cd_offset = _end(data)
    listed = members(data)
    start = listed[index][0]
    end = listed[index + 1][0] if index + 1 < len(listed) else e
    out = data[:start] + data[end:]
    return _put(out, e - (end - start) + 8, "<HHI", count - 1, count - 1, cd_size - (end - start))


def rename(data, index, new, where=("central", "local")):
    """One member's stored name replaced by `new` (same length) in the central entry, the local header or both."""
    central, local, name = members(data)[index]
    assert len(new) == len(name)
    data = bytearray(data)
    if "central" in where:
        data[central + 46 : central + 46 + len(name)] = new
    if "local" in where:
        data[local + 30 : local + 30 + len(name)] = new
    return bytes(data)


def declared_size(data, index, size, crc_of=None):
    """One member's uncompressed size set in both headers (and its CRC to that of `crc_of`, when given)."""
    central, local, _ = members(data)[index]
    data = _put(_put(data, central + 24, "<I", size), local + 22, "<I", size)
    if crc_of is not None:
        crc = zlib.crc32(crc_of)
        data = _put(_put(data, central + 16, "<I", crc), local + 14, "<I", crc)
    return data


def method(data, index, value):
    """One member's compression method set in both headers."""
    central, local, _ = members(data)[index]
    return _put(_put(data, central + 10, "<H", value), local + 8, "<H", value)


def comment_swallows_next(data, index):
    """One central entry's comment length grown over the entry after it (two bytes): zipfile lists one member
    fewer and reads the rest without a complaint."""
    listed = members(data)
    central, _, _ = listed[index]
    e, _, _, _ = _end(data)
    following = (listed[index + 2][0] if index + 2 < len(listed) else e) - listed[index + 1][0]
    (comment_len,) = struct.unpack("<H", data[central + 32 : central + 34])
    return _put(data, central + 32, "<H", comment_len + following)
