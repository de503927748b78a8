"""Connection, the listing record of a region's saved connection: its shape, the values it derives from the
saved connection (read afresh), and its header, line and representation, through which the shared listing
forms (cell texts, comma and line-break handling, the fall-back warning) are checked."""

import enum
import os
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ANY, FUNCTION, PROPERTY, A, M, check_class  # noqa: E402

import norvanecore.conn_assist as ca  # noqa: E402
from norvanecore.conn_assist import Connection  # noqa: E402

HEADER = "name,conn_type,can_write,owner,uuid"
FALLBACK = "Header items do not match string items for {}. Will return a simpler representation."


class Kind(enum.Enum):
    # A member whose name differs from its value: the record shows the name.
    POSTGRES_DB = "postgresql"


def preset(key="Connections/sales", conn_conf=None, can_write=True, owner="ann@example.com", uuid="u-1"):
    return SimpleNamespace(key=key, conn_conf=conn_conf, can_write=can_write, owner_email=owner, uuid=uuid)


def test_module_holds_its_imports_then_the_class():
    assert [k for k in vars(ca) if not k.startswith("__")] == [
        "Optional",
        "get_logger",
        "Log",
        "ConnConf",
        "PresetConnection",
        "Connection",
    ]
    from norvanecore import cloud_spec

    assert ca.PresetConnection is cloud_spec.PresetConnection


def test_class_shape_and_logger():
    check_class(
        Connection,
        [
            A("logger", ANY),
            M("__init__", FUNCTION, "(self, preset_conn: 'PresetConnection')"),
            M("get_csv_header", FUNCTION, "(self) -> 'str'"),
            M("__str__", FUNCTION, "(self) -> 'str'"),
            M("__repr__", FUNCTION, "(self) -> 'str'"),
            M("uuid", PROPERTY, "(self) -> 'str'"),
            M("name", PROPERTY, "(self) -> 'str'"),
            M("conn_type", PROPERTY, "(self) -> 'str'"),
            M("can_write", PROPERTY, "(self) -> 'bool'"),
            M("owner", PROPERTY, "(self) -> 'str'"),
            M("conn_conf", PROPERTY, "(self) -> 'Optional[ConnConf]'"),
        ],
        module="norvanecore.conn_assist",
    )
    assert Connection.logger.name == "norvane.core.sdk"


def test_the_record_keeps_the_saved_connection_and_reads_it_afresh():
    conf = SimpleNamespace(conn_type=Kind.POSTGRES_DB)
    saved = preset(conn_conf=conf)
    record = Connection(preset_conn=saved)
    assert record.preset_conn is saved and record.conn_conf is conf
    assert (record.uuid, record.name, record.conn_type, record.can_write, record.owner) == (
        "u-1",
        "sales",
        "POSTGRES_DB",
        True,
        "ann@example.com",
    )
    saved.key, saved.can_write, saved.conn_conf = "Connections/other", False, None
    assert (record.name, record.can_write, record.conn_type, record.conn_conf) == ("other", False, "", None)
    assert str(record) == "other,,False,ann@example.com,u-1"


@pytest.mark.parametrize(
    "key, name",
    [
        ("Connections/sales", "sales"),
        ("Connections/team/sales", "team/sales"),  # a sub-folder stays in the name
        ("Connections/", ""),
        ("Connections/Connections/x", "Connections/x"),  # only the leading occurrence goes
        ("team/Connections/x", "team/Connections/x"),
        ("connections/x", "connections/x"),  # the prefix is case-sensitive
        ("Connections", "Connections"),
        ("sales", "sales"),
    ],
)
def test_name_is_the_key_without_its_leading_folder(key, name):
    assert Connection(preset(key=key)).name == name


def test_a_real_saved_connection_record():
    from norvanecore.api_base import S3ConnConf
    from norvanecore.cloud_spec import CloudRegions, PresetConnection

    saved = PresetConnection(
        "u-9",
        "Connections/lake",
        CloudRegions.get_local_region(),
        conn_conf=S3ConnConf(),
        can_write=False,
        owner_email="bo@example.com",
    )
    record = Connection(saved)
    assert str(record) == "lake,S3,False,bo@example.com,u-9"


# Each value goes through the uuid cell, which has no comma replacement: its text form is the cell.
@pytest.mark.parametrize(
    "value, cell",
    [
        ("plain text", "plain text"),
        ("", ""),
        (42, "42"),
        (-7, "-7"),
        (2.5, "2.5"),
        (3.0, "3.0"),  # a whole-valued decimal keeps ".0"
        (0.1 + 0.2, "0.30000000000000004"),  # the shortest digits that read back
        (0.0001, "0.0001"),
        (0.00001, "1e-05"),  # exponent below -4: exponent notation, two digits, signed
        (1e15, "1000000000000000.0"),
        (1e16, "1e+16"),
        (1.5e300, "1.5e+300"),
        (True, "True"),
        (False, "False"),
        (None, "None"),
        (Kind.POSTGRES_DB, "Kind.POSTGRES_DB"),  # any other value: its own text form
        ("a\nb", "a b"),
        ("a\rb", "a b"),
        ("a\r\nb", "a  b"),  # a CR LF pair becomes two blanks
        ("\n\r", "  "),
        ("  padded  ", "  padded  "),  # nothing is trimmed
        ("b\udcff", "b\udcff"),  # a lone surrogate (a byte that is not UTF-8) stays as it is
    ],
)
def test_cell_text_forms(value, cell):
    record = Connection(preset(uuid=value))
    assert str(record) == f"sales,,True,ann@example.com,{cell}"
    assert repr(record).split("\n")[-1] == f"uuid: {cell}"


def test_the_representation_pairs_the_header_with_the_line(sdk_logs):
    record = Connection(preset(key="Connections/", conn_conf=SimpleNamespace(conn_type=Kind.POSTGRES_DB)))
    sdk_logs.clear()
    text = repr(record)
    records = [(r.levelname, r.getMessage()) for r in sdk_logs.records]
    assert text == "name: \nconn_type: POSTGRES_DB\ncan_write: True\nowner: ann@example.com\nuuid: u-1"
    assert records == []
    assert record.get_csv_header() == HEADER


@pytest.mark.parametrize(
    "fields, line, paired",
    [
        # The name's commas become blanks (", " gives two), and the columns still pair.
        ({"key": "Connections/a,b, c"}, "a b  c,,True,ann@example.com,u-1", True),
        ({"key": "Connections/a\nb"}, "a b,,True,ann@example.com,u-1", True),
        ({"key": "Connections/a\r\nb,c"}, "a  b c,,True,ann@example.com,u-1", True),
        # Commas elsewhere stay, and the representation falls back to the line.
        ({"owner": "Doe, Ann"}, "sales,,True,Doe, Ann,u-1", False),
        ({"uuid": "u,1"}, "sales,,True,ann@example.com,u,1", False),
        (
            {"conn_conf": SimpleNamespace(conn_type=SimpleNamespace(name="A,B"))},
            "sales,A,B,True,ann@example.com,u-1",
            False,
        ),
    ],
)
def test_commas_and_line_breaks(fields, line, paired, sdk_logs):
    record = Connection(preset(**fields))
    assert str(record) == line
    sdk_logs.clear()
    text = repr(record)
    records = [(r.levelname, r.getMessage()) for r in sdk_logs.records]
    if paired:
        assert text == "\n".join(f"{h}: {v}" for h, v in zip(HEADER.split(","), line.split(",")))
        assert records == []
    else:
        assert text == line
        assert records == [("WARNING", FALLBACK.format("Connection"))]


def test_the_properties_keep_what_the_line_replaces():
    record = Connection(preset(key="Connections/a,\nb"))
    assert record.name == "a,\nb" and str(record).startswith("a  b,")


@pytest.mark.parametrize(
    "saved",
    [
        SimpleNamespace(key="Connections/x", conn_conf=None, can_write=True, uuid="u"),  # no owner_email
        preset(key=7),  # a key that is no text
    ],
)
def test_a_faulty_saved_connection_reaches_the_caller(saved):
    record = Connection(saved)
    with pytest.raises(AttributeError):
        str(record)
    with pytest.raises(AttributeError):
        repr(record)


class OddText(str):
    """A text whose str() is itself and whose own split gives a tuple."""

    def __str__(self):
        return self

    def split(self, *args):
        return tuple(str.split(self, *args))


# The representation pairs what the record's own get_csv_header and __str__ give, an override's included.
@pytest.mark.parametrize(
    "overrides, text, warned",
    [
        ({"get_csv_header": lambda self: "a,b", "__str__": lambda self: "x,y"}, "a: x\nb: y", False),
        ({"__str__": lambda self: "1,2,3,4,5"}, "name: 1\nconn_type: 2\ncan_write: 3\nowner: 4\nuuid: 5", False),
        ({"get_csv_header": lambda self: "only"}, "sales,,True,ann@example.com,u-1", True),
        # Texts whose own split gives no list are still split as texts.
        (
            {"get_csv_header": lambda self: OddText("a,b,c,d,e")},
            "a: sales\nb: \nc: True\nd: ann@example.com\ne: u-1",
            False,
        ),
        ({"__str__": lambda self: OddText("1,2")}, "1,2", True),
    ],
    ids=["both", "line", "header", "odd-header", "odd-line"],
)
def test_the_representation_follows_overrides(overrides, text, warned, sdk_logs):
    record = type("Mine", (Connection,), overrides)(preset())
    sdk_logs.clear()
    assert repr(record) == text
    assert [r.getMessage() for r in sdk_logs.records] == ([FALLBACK.format("Connection")] if warned else [])


def test_a_line_that_is_no_text_fails_the_representation(sdk_logs):
    record = type("Mine", (Connection,), {"__str__": lambda self: ["a", "b", "c", "d", "e"]})(preset())
    with pytest.raises(TypeError, match="__str__ returned non-string"):
        repr(record)
    assert sdk_logs.records == []
