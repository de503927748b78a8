"""AddOn, the listing record of a region's add-on service: its shape, the values it derives from the service
(read afresh), its header, line and representation, and opening the service's address through the browser
helper, whose module is loaded only then."""

import os
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ANY, FUNCTION, PROPERTY, A, M, check_class  # noqa: E402

import norvanecore.addon_assist as aa  # noqa: E402
from norvanecore.addon_assist import AddOn  # noqa: E402

HEADER = "key,name,service_type,url"
FALLBACK = "Header items do not match string items for {}. Will return a simpler representation."
REGION = object()


def service(key="svc/mlflow", name="Tracking", value="MLFLOW", url="https://ml.example.com/"):
    return SimpleNamespace(key=key, name=name, service_type=SimpleNamespace(value=value), url=url)


def test_module_holds_its_imports_then_the_class():
    assert [k for k in vars(aa) if not k.startswith("__")] == ["Optional", "get_logger", "Log", "AddOn"]


def test_class_shape_and_logger():
    check_class(
        AddOn,
        [
            A("logger", ANY),
            M("__init__", FUNCTION, "(self, external_service: \"'ExternalService'\", region: \"'Region'\")"),
            M("get_csv_header", FUNCTION, "(self) -> 'str'"),
            M("__str__", FUNCTION, "(self) -> 'str'"),
            M("__repr__", FUNCTION, "(self) -> 'str'"),
            M("key", PROPERTY, "(self) -> 'str'"),
            M("name", PROPERTY, "(self) -> 'str'"),
            M("service_type", PROPERTY, "(self) -> 'str'"),
            M("url", PROPERTY, "(self) -> 'Optional[str]'"),
            M("open", FUNCTION, "(self)"),
        ],
        module="norvanecore.addon_assist",
    )
    assert AddOn.logger.name == "norvane.core.sdk"


def test_the_record_keeps_its_arguments_and_reads_the_service_afresh():
    svc = service()
    record = AddOn(external_service=svc, region=REGION)
    assert record.external_service is svc and record.region is REGION
    assert (record.key, record.name, record.service_type, record.url) == (
        "svc/mlflow",
        "Tracking",
        "Mlflow",
        "https://ml.example.com/",
    )
    svc.name, svc.url = "Renamed", None
    assert str(record) == "svc/mlflow,Renamed,Mlflow,None"
    assert record.get_csv_header() == HEADER


def test_a_real_external_service_record():
    from norvanecore.api_k8s import ExperimentService

    record = AddOn(ExperimentService(key="k", name="Experiments", url="http://x"), REGION)
    assert repr(record) == "key: k\nname: Experiments\nservice_type: Mlflow\nurl: http://x"


@pytest.mark.parametrize(
    "value, shown",
    [
        ("MLFLOW", "Mlflow"),
        ("mlFlow", "Mlflow"),
        ("Mlflow", "Mlflow"),
        ("airflow", "Airflow"),
        ("1ST_TYPE", "1st_type"),  # a first character that is no letter stays; the rest is lowered
        ("ǆemal", "ǅemal"),  # the first character in title case, not upper case
        ("", ""),
        (7, "7"),  # a value that is no text: its text form
    ],
)
def test_service_type_is_its_value_capitalised(value, shown):
    assert AddOn(service(value=value), REGION).service_type == shown


@pytest.mark.parametrize(
    "fields, line, paired",
    [
        ({}, "svc/mlflow,Tracking,Mlflow,https://ml.example.com/", True),
        ({"url": None}, "svc/mlflow,Tracking,Mlflow,None", True),
        ({"name": None}, "svc/mlflow,None,Mlflow,https://ml.example.com/", True),
        ({"name": ""}, "svc/mlflow,,Mlflow,https://ml.example.com/", True),
        # The name's commas become blanks; the columns still pair.
        ({"name": "Track, trace,x"}, "svc/mlflow,Track  trace x,Mlflow,https://ml.example.com/", True),
        # Line breaks in any cell become blanks.
        ({"key": "a\nb", "url": "u\r\nv"}, "a b,Tracking,Mlflow,u  v", True),
        ({"value": "ml\rflow"}, "svc/mlflow,Tracking,Ml flow,https://ml.example.com/", True),
        # A comma in any other cell stays, and the representation falls back to the line.
        ({"url": "https://x/?a=1,2"}, "svc/mlflow,Tracking,Mlflow,https://x/?a=1,2", False),
        ({"key": "a,b"}, "a,b,Tracking,Mlflow,https://ml.example.com/", False),
        ({"value": "a,b"}, "svc/mlflow,Tracking,A,b,https://ml.example.com/", False),
    ],
)
def test_line_and_representation(fields, line, paired, sdk_logs):
    record = AddOn(service(**fields), REGION)
    assert str(record) == line
    sdk_logs.clear()
    text = repr(record)
    records = [(r.levelname, r.getMessage()) for r in sdk_logs.records]
    if paired:
        assert text == "\n".join(f"{h}: {v}" for h, v in zip(HEADER.split(","), line.split(",")))
        assert records == []
    else:
        assert text == line
        assert records == [("WARNING", FALLBACK.format("Addon"))]


def test_the_properties_keep_what_the_line_replaces():
    record = AddOn(service(name="a,\nb", url="u\rv"), REGION)
    assert (record.name, record.url) == ("a,\nb", "u\rv")


@pytest.mark.parametrize(
    "svc",
    [
        SimpleNamespace(key="k", name="n", url="u"),  # no service type
        SimpleNamespace(key="k", name="n", service_type=SimpleNamespace(), url="u"),  # a type without a value
        SimpleNamespace(name="n", service_type=SimpleNamespace(value="x"), url="u"),  # no key
    ],
)
def test_a_faulty_service_reaches_the_caller(svc):
    record = AddOn(svc, REGION)
    with pytest.raises(AttributeError):
        str(record)
    with pytest.raises(AttributeError):
        repr(record)


def test_open_passes_the_address_to_the_browser_helper(browser):
    assert AddOn(service(url="https://flow.example.com/?q=1"), REGION).open() is None
    assert browser.opened == ["https://flow.example.com/?q=1"]


@pytest.mark.parametrize("url", [None, ""])
def test_a_service_without_an_address_is_not_opened(browser, url):
    svc = service(url=url)
    record = AddOn(svc, REGION)
    with pytest.raises(ValueError, match=r"^Could not locate addon url\.$"):
        record.open()
    assert browser.opened == []
    svc.url = "https://later.example.com/"  # opened once the service has an address
    record.open()
    assert browser.opened == ["https://later.example.com/"]


def test_what_the_browser_helper_raises_reaches_the_caller(monkeypatch):
    import norvanecore.util as util

    def refuse(url):
        raise OSError("no browser")

    monkeypatch.setattr(util, "BrowserHelper", SimpleNamespace(smart_open=refuse))
    with pytest.raises(OSError, match="no browser"):
        AddOn(service(), REGION).open()


def test_util_is_loaded_at_the_first_open_only(run_python):
    run = run_python("""
        import sys, webbrowser
        from types import SimpleNamespace
        from norvanecore.addon_assist import AddOn
        print(sorted(name for name in sys.modules if name.startswith("norvanecore.")))
        svc = SimpleNamespace(key="k", name="n", service_type=SimpleNamespace(value="x"), url="")
        try:
            AddOn(svc, None).open()
        except ValueError:
            pass
        print("norvanecore.util" in sys.modules)
        opened = []
        webbrowser.open = lambda url, new=0, autoraise=True: opened.append(url)
        svc.url = "http://x"
        AddOn(svc, None).open()
        print("norvanecore.util" in sys.modules, opened)
    """).check()
    assert run.stdout.splitlines() == [
        "['norvanecore.addon_assist', 'norvanecore.log_hub']",
        "False",
        "True ['http://x']",
    ]
