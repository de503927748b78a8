"""The region record: its fields as the constructor makes them, its console gateway, identity (host_dns, key,
equality, the default flag), its two text forms and the token accessors, on the fake region site."""

import pytest

from norvanecore import region_hub
from norvanecore.region_hub import Region
from norvanecore.util import NvxList

from worker_helpers import messages

CACHED_LISTS = [
    "addon_list",
    "worker_list",
    "model_prefix_list",
    "model_deployment_list",
    "model_list",
    "app_prefix_list",
    "app_deployment_setting_list",
    "app_list",
    "connection_list",
    "worker_size_list",
    "worker_image_list",
]


def test_a_region_of_a_url_alone_has_its_fields_in_order_and_contacts_nothing(site, settings_home):
    region = Region(site.url)
    lists = [f"_Region__{name}{suffix}" for name in CACHED_LISTS for suffix in ("", "_last_loaded")]
    assert (
        list(vars(region))
        == ["url", "email", "username", "refresh_token", "_access_token", "_running_on_a_notebook", "_console_client"]
        + lists
    )
    assert (
        region.url,
        region.email,
        region.username,
        region.refresh_token,
        region._access_token,
        region._running_on_a_notebook,
    ) == (site.url, None, None, None, None, None)
    made = [getattr(region, name) for name in lists[::2]]
    assert all(type(v) is NvxList and v == [] for v in made) and len({id(v) for v in made}) == 11
    assert all(getattr(region, name) is None for name in lists[1::2])
    assert region.key == "None@" + region.host_dns
    assert site.console.requests == [] and site.hosting.requests == []


def test_the_gateway_is_made_once_by_the_factory_with_the_regions_url_and_tokens(monkeypatch, settings_home):
    made = []
    real = region_hub.K8sConsoleGatewayFactory.create

    class Factory:
        @staticmethod
        def create(**kwargs):
            made.append(kwargs)
            return real(**kwargs)

    monkeypatch.setattr(region_hub, "K8sConsoleGatewayFactory", Factory)
    region = Region("https://one.example", "a@x.io", "a", "r-tok", access_token="a-tok")
    assert made == [
        {"host_url": "https://one.example", "refresh_token": "r-tok", "email": "a@x.io", "access_token": "a-tok"}
    ]
    gateway = region._console_client
    assert region.get_k8s_region() is gateway.region and region.get_k8s_region() is region.get_k8s_region()
    assert gateway.region.k8s_config.host_url == "https://one.example"


def test_an_error_of_the_gateways_factory_leaves_the_constructor(monkeypatch):
    class Refusing:
        @staticmethod
        def create(**kwargs):
            raise ValueError("bad region record")

    monkeypatch.setattr(region_hub, "K8sConsoleGatewayFactory", Refusing)
    with pytest.raises(ValueError, match="^bad region record$"):
        Region("https://one.example")


@pytest.mark.parametrize(
    "url, host_dns",
    [
        ("https://console.example/", "console.example/"),
        ("http://console.example:8080", "console.example:8080"),
        ("HTTPS://console.example", "HTTPS://console.example"),  # removal is case-sensitive
        ("https://http://console.example", "console.example"),  # "http://" after "https://" goes too
        ("https://a.example/x?u=https://b.example", "a.example/x?u=b.example"),  # anywhere in the text
        ("console.example/path/", "console.example/path/"),
    ],
)
def test_host_dns_is_the_url_without_its_schemes(url, host_dns):
    region = Region(url, username="ada")
    assert region.host_dns == host_dns and region.key == "ada@" + host_dns


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (("http://c.example", "x@a.io", "ada", "r1"), ("https://c.example", "y@b.io", "ada", "r2"), True),
        (("https://c.example", "x@a.io", "ada", None), ("https://c.example", "x@a.io", "bob", None), False),
        (("https://c.example", "x@a.io", "ada", None), ("https://c.example/", "x@a.io", "ada", None), False),
        (("https://c.example", "x@a.io", "Ada", None), ("https://c.example", "x@a.io", "ada", None), False),
    ],
)
def test_regions_are_equal_exactly_when_their_keys_are(a, b, equal):
    assert (Region(*a) == Region(*b)) is equal and (Region(*a) != Region(*b)) is not equal


@pytest.mark.parametrize("other", [None, "ada@c.example", object()])
def test_comparing_with_anything_but_a_region_raises(other):
    region = Region("https://c.example", username="ada")
    with pytest.raises(AttributeError, match="^Not comparing to a region object$"):
        region == other  # noqa: B015


def test_regions_are_unhashable():
    region = Region("https://c.example", username="ada")
    assert Region.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type: 'Region'"):
        {region}


@pytest.mark.parametrize(
    "stored, expected",
    [
        ("ada@c.example", True),
        ("Ada@c.example", False),  # case counts
        ("ada@c.example/", False),
        ("", False),
    ],
)
def test_is_default_compares_the_stored_key_exactly_at_every_read(settings_home, stored, expected):
    from norvanecore.core_settings import core_settings_glbl

    region = Region("https://c.example", username="ada")
    assert region.is_default is False
    core_settings_glbl.k8s__default_region_key = stored
    assert region.is_default is expected


def test_the_header_matches_the_line():
    assert Region("https://c.example").get_csv_header() == "key,url,username,email,is_default"


@pytest.mark.parametrize(
    "username, email, line",
    [
        ("ada", "ada@x.io", "ada@c.example,https://c.example,ada,ada@x.io,False"),
        (None, None, "None@c.example,https://c.example,None,None,False"),
        ("a\nb", "e\rf", "a b@c.example,https://c.example,a b,e f,False"),
        ("a\r\nb", "e", "a  b@c.example,https://c.example,a  b,e,False"),  # one blank for each character
    ],
)
def test_the_line_joins_the_five_values(settings_home, username, email, line):
    assert str(Region("https://c.example", email, username)) == line


def test_the_line_shows_the_default_flag(settings_home):
    from norvanecore.core_settings import core_settings_glbl

    core_settings_glbl.k8s__default_region_key = "ada@c.example"
    assert str(Region("https://c.example", "e", "ada")).endswith(",True")


def test_the_representation_has_one_line_per_column(settings_home, sdk_logs):
    text = repr(Region("https://c.example", "ada@x.io", "ada"))
    assert text == ("key: ada@c.example\nurl: https://c.example\nusername: ada\nemail: ada@x.io\nis_default: False")
    assert messages(sdk_logs, "WARNING") == []


@pytest.mark.parametrize("username, email", [("a,b", "e@x.io"), ("ada", "e,f@x.io")])
def test_a_comma_in_a_value_makes_the_representation_warn_and_give_the_line(settings_home, sdk_logs, username, email):
    region = Region("https://c.example", email, username)
    assert repr(region) == str(region)
    assert len(messages(sdk_logs, "WARNING")) == 1


def test_the_access_token_comes_from_the_regions_token_manager(site, site_region):
    import jwt

    token = site_region.get_access_token()
    assert jwt.decode(token, site.console.secret, algorithms=["HS256"])["sub"] == "ada"
    assert site_region.get_access_token() == token  # still valid: no second request
    assert len(site.console.requests_to("/console/api/auth/refresh/")) == 1


def test_refresh_and_access_token_signs_in_again_on_every_call(site, site_region):
    first = site_region.get_refresh_and_access_token()
    second = site_region.get_refresh_and_access_token()
    assert type(first) is tuple and first[0] == second[0] == site_region.refresh_token
    assert first[1] != second[1]
    assert len(site.console.requests_to("/console/api/auth/refresh/")) == 2


def test_the_token_accessors_log_no_token(site, site_region, every_log):
    tokens = [site_region.refresh_token, site_region.get_access_token(), *site_region.get_refresh_and_access_token()]
    assert every_log.records  # the exchanges were logged, debug lines included
    logged = "\n".join(f"{r.getMessage()} {r.args!r}" for r in every_log.records)
    assert [t for t in tokens if t in logged] == []
