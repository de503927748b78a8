"""Every record type of the package that holds a secret (found by walking the package's modules and their classes'
fields by name, so a new one is caught) shows none of it in repr, str, f-strings or pydantic's validation errors,
while its values, dumps and JSON form keep the secret whole."""

import datetime
import importlib
import inspect
import json
import pkgutil
import re
import typing

import pydantic
import pytest

import norvanecore

# Named as a secret: a password, a token, a secret or private key, an API key, credentials, a key file's PEM text.
SECRET_NAME = re.compile(r"passw(?:or)?d|token|secret|api_?key|private_?key|credential|(?:^|_)pem(?:_|$)", re.I)
SECRET = "S3cr3t-Value/9"


def package_classes():
    for info in pkgutil.iter_modules(norvanecore.__path__):
        if info.name.startswith("lib"):  # the shared libraries: no modules
            continue
        module = importlib.import_module(f"norvanecore.{info.name}")
        for cls in vars(module).values():
            if isinstance(cls, type) and cls.__module__ == module.__name__:
                yield cls


def takes_text(annotation) -> bool:
    text = annotation if isinstance(annotation, str) else repr(annotation)
    return annotation is typing.Any or "str" in text or "Any" in text


def takes_container(annotation) -> bool:
    text = annotation if isinstance(annotation, str) else repr(annotation)
    return annotation is typing.Any or "Any" in text or "dict" in text.lower()


CONTAINED = {"db_password": SECRET, "nested": [{"api_key": SECRET, "kept": "visible-1"}]}


def record_with_secrets(cls):
    """A record of `cls` holding SECRET under each secret-named text field, inside each dictionary-valued field
    and as an extra field where extras are allowed; None when it holds none."""
    values, secret_fields = {}, []
    for name, field in cls.model_fields.items():
        if SECRET_NAME.search(name) and takes_text(field.annotation):
            values[name] = SECRET
            secret_fields.append(name)
        elif takes_container(field.annotation):
            values[name] = CONTAINED
            secret_fields.append(name)
        elif field.is_required():
            values[name] = None
    if cls.model_config.get("extra") == "allow":
        values["db_password"] = SECRET
        secret_fields.append("db_password")
    return (cls.model_construct(**values), secret_fields) if secret_fields else None


PYDANTIC_RECORDS = sorted(
    (c for c in package_classes() if issubclass(c, pydantic.BaseModel) and record_with_secrets(c) is not None),
    key=lambda c: f"{c.__module__}.{c.__name__}",
)


def text_forms(record):
    return {"repr": repr(record), "str": str(record), "f-string": f"{record}", "f-string !r": f"{record!r}"}


def test_the_walk_finds_the_known_holders():
    names = {c.__name__ for c in PYDANTIC_RECORDS}
    assert {
        "K8sConfig",
        "K8sAuthToken",
        "S3ConnConf",
        "ConnConf",
        "PresetConnectionConfiguration",
        "ExternalService",
        "ReplicateNodeRequest",
    } <= names


@pytest.mark.parametrize("cls", PYDANTIC_RECORDS, ids=lambda c: f"{c.__module__[12:]}.{c.__name__}")
def test_pydantic_records_show_no_secret_in_their_text_forms(cls):
    record, secret_fields = record_with_secrets(cls)
    for form, text in text_forms(record).items():
        assert SECRET not in text, (form, text)
    shown = [n for n in secret_fields if n not in cls.model_fields or cls.model_fields[n].repr]
    if shown:
        assert "***" in repr(record)
    # The values keep the secrets: callers and peers read them.
    for name in secret_fields:
        assert getattr(record, name) in (SECRET, CONTAINED)


@pytest.mark.parametrize("cls", PYDANTIC_RECORDS, ids=lambda c: f"{c.__module__[12:]}.{c.__name__}")
def test_pydantic_validation_errors_show_no_secret(cls):
    _, secret_fields = record_with_secrets(cls)
    for name in secret_fields:
        attempts = [
            lambda: cls.model_validate_json(json.dumps({name: SECRET})[:-1] + ', "'),  # broken JSON
            lambda: cls.model_validate({name: [[SECRET]], "__bad__": object()}),  # a wrong kind
            lambda: cls.model_validate({name: SECRET, **{f: object() for f in cls.model_fields if f != name}}),
        ]
        for attempt in attempts:
            try:
                attempt()
            # A field of the wrong type may be refused before pydantic's own validation, as a TypeError.
            except (pydantic.ValidationError, TypeError) as error:
                assert SECRET not in str(error), str(error)


def test_a_configuration_keeps_its_secrets_in_its_values_and_wire_form():
    from norvanecore.api_base import S3ConnConf
    from norvanecore.api_k8s import K8sConfig

    config = K8sConfig(host_url="https://h.example", username="u", refresh_token=SECRET, access_token=SECRET + "a")
    assert config.refresh_token == SECRET and config.to_dict()["access_token"] == SECRET + "a"
    assert json.loads(config.model_dump_json())["refresh_token"] == SECRET
    assert "refresh_token='***'" in repr(config) and "access_token='***'" in str(config)
    conf = S3ConnConf(aws_access_key_id="AKIA1", aws_secret_access_key=SECRET, endpoint_url=None, db_password=SECRET)
    assert json.loads(conf.model_dump_json())["aws_secret_access_key"] == SECRET
    assert "db_password='***'" in repr(conf) and "AKIA1" in repr(conf)


# --- the package's other classes: those whose constructor takes a secret by name --------------------------------


def k8s_config():
    from norvanecore.api_k8s import K8sConfig

    return K8sConfig(host_url="https://h.example", username="u", refresh_token=SECRET, access_token=SECRET)


def token_manager():
    from norvanecore.token_desk import K8sTokenManager

    return K8sTokenManager("https://h.example", refresh_token=SECRET, password=SECRET, access_token=SECRET)


def k8s_machine():
    from norvanecore.cloud_spec import K8sCloudMachine, K8sRegion

    return K8sCloudMachine(K8sRegion(k8s_config()), "i-1", None, "u-1", "w", "w.example", token_manager())


BUILDERS = {
    "region_hub.Region": lambda: __import__("norvanecore.region_hub", fromlist=["_"]).Region(
        "https://h.example", refresh_token=SECRET, access_token=SECRET
    ),
    "token_desk.K8sTokenManager": token_manager,
    "cloud_settings.CloudSettings": lambda: __import__("norvanecore.cloud_settings", fromlist=["_"]).CloudSettings(
        access_key="AKIA1", secret_key=SECRET
    ),
    "cloud_spec.AWSCloudAuth": lambda: __import__("norvanecore.cloud_spec", fromlist=["_"]).AWSCloudAuth(
        "AKIA1", SECRET, SECRET, None
    ),
    "app_assist.NvxStSession": lambda: __import__("norvanecore.app_assist", fromlist=["_"]).NvxStSession(
        SECRET, datetime.datetime(2030, 1, 1)
    ),
    "cloud_spec.K8sCloudMachine": k8s_machine,
}


def secret_taking_classes():
    found = set()
    for cls in package_classes():
        if issubclass(cls, pydantic.BaseModel) or "__init__" not in cls.__dict__:
            continue
        try:
            parameters = inspect.signature(cls.__init__).parameters
        except (TypeError, ValueError):
            continue
        if any(SECRET_NAME.search(name) for name in parameters):
            found.add(f"{cls.__module__[12:]}.{cls.__name__}")
    return found


def test_every_class_taking_a_secret_is_checked():
    assert secret_taking_classes() <= set(BUILDERS), "give the new class a builder in BUILDERS"


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_classes_taking_secrets_show_none_in_their_text_forms(name):
    record = BUILDERS[name]()
    for form, text in text_forms(record).items():
        assert SECRET not in text, (form, text)


def test_a_region_built_on_a_configuration_shows_no_token():
    from norvanecore.cloud_spec import K8sRegion

    region = K8sRegion(k8s_config(), name="east")
    for text in [*text_forms(region).values(), repr(vars(region)), str(vars(region)), repr(region.k8s_config)]:
        assert SECRET not in text, text
    assert region.k8s_config.refresh_token == SECRET
