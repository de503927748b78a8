"""The registry's converters: prefixes, models, apps, versions and deployment settings, each a table of the
console's objects and the records they give, with the values that make a conversion fail."""

import pytest

from norvanecore.api_k8s import (
    AppDeploymentSetting,
    AppMeta,
    AppMetaVersion,
    AppPrefix,
    ModelDeployment,
    ModelMeta,
    ModelMetaVersion,
    ModelPrefix,
)
from norvanecore.k8s_console_gateway import K8sResponseConverter

C = K8sResponseConverter
PREFIX = {"key": "k1", "prefix": "team"}
DEPLOYMENT = {"key": "d1", "name": "small"}


def fields(record):
    return dict(record)


# --- prefixes ----------------------------------------------------------------------------------------------------

APP_PREFIX_DEFAULTS = {
    "key": "k1",
    "prefix": "team",
    "visible_name": "",
    "description": "",
    "icon": "",
    "sort_order": None,
    "has_extra_conf": False,
    "has_extra_secret": False,
}


@pytest.mark.parametrize(
    "extra, changed",
    [
        ({}, {}),
        ({"key": 7}, {"key": "7"}),
        ({"key": None, "prefix": 2.5}, {"key": "None", "prefix": "2.5"}),
        ({"visible_name": None}, {"visible_name": None}),
        (
            {"visible_name": "V", "description": 3, "icon": ["i"]},
            {"visible_name": "V", "description": 3, "icon": ["i"]},
        ),
        ({"sort_order": "3"}, {"sort_order": 3}),
        ({"sort_order": None}, {}),
        ({"sort_order": 2.9}, {"sort_order": 2}),
        ({"sort_order": -2.9}, {"sort_order": -2}),
        ({"sort_order": 5}, {"sort_order": 5}),
        ({"has_extra_conf": "TRUE", "has_extra_secret": 1}, {"has_extra_conf": True}),
        ({"has_extra_conf": True, "has_extra_secret": "true"}, {"has_extra_conf": True, "has_extra_secret": True}),
        ({"has_extra_conf": "yes", "has_extra_secret": None}, {}),
        ({"has_extra_conf": False, "has_extra_secret": "True "}, {}),
        ({"other": 1}, {}),
    ],
)
def test_app_prefix_conversion(extra, changed):
    record = C.convert_app_prefix_dict_to_app_prefix({**PREFIX, **extra})
    assert type(record) is AppPrefix
    assert fields(record) == {**APP_PREFIX_DEFAULTS, **changed}


@pytest.mark.parametrize(
    "obj, expected",
    [
        (PREFIX, {"key": "k1", "prefix": "team"}),
        ({"key": 7, "prefix": "p", "visible_name": "ignored"}, {"key": "7", "prefix": "p"}),
        ({"key": None, "prefix": True}, {"key": "None", "prefix": "True"}),
    ],
)
def test_model_prefix_conversion(obj, expected):
    record = C.convert_model_prefix_dict_to_model_prefix(obj)
    assert type(record) is ModelPrefix and fields(record) == expected


@pytest.mark.parametrize(
    "convert", [C.convert_model_prefix_dict_to_model_prefix, C.convert_app_prefix_dict_to_app_prefix]
)
@pytest.mark.parametrize(
    "obj, error",
    [
        ({"prefix": "p"}, KeyError),
        ({"key": "k"}, KeyError),
        ("not an object", TypeError),
    ],
)
def test_prefix_conversion_failures(convert, obj, error):
    with pytest.raises(error):
        convert(obj)


@pytest.mark.parametrize(
    "sort_order, error", [("2.5", ValueError), ("abc", ValueError), ([1], TypeError), ({}, TypeError)]
)
def test_app_prefix_sort_order_that_is_not_an_integer_fails(sort_order, error):
    with pytest.raises(error):
        C.convert_app_prefix_dict_to_app_prefix({**PREFIX, "sort_order": sort_order})


# --- deployment settings -------------------------------------------------------------------------------------------

DEPLOYMENT_DEFAULTS = {
    "key": "d1",
    "name": "small",
    "worker_type": "",
    "scaling": "",
    "startup_script": False,
    "custom_image": "",
}


@pytest.mark.parametrize(
    "extra, changed",
    [
        ({}, {}),
        ({"key": 7}, {"key": "7"}),
        ({"worker_type": None}, {"worker_type": "None"}),
        (
            {"worker_type": "gpu", "scaling": 3, "custom_image": "img:1"},
            {"worker_type": "gpu", "scaling": "3", "custom_image": "img:1"},
        ),
        ({"scaling": False}, {"scaling": "False"}),
        *[({"startup_script": v}, {"startup_script": True}) for v in (True, "true", "True", "TRUE")],
        *[({"startup_script": v}, {}) for v in (False, "false", "yes", "1", 1, None, "true ")],
    ],
)
@pytest.mark.parametrize(
    "convert, record_type",
    [
        (C.convert_model_deployment_dict_to_model_deployment, ModelDeployment),
        (C.convert_app_deployment_setting_dict_to_app_deployment_setting, AppDeploymentSetting),
    ],
)
def test_deployment_conversion(convert, record_type, extra, changed):
    record = convert({**DEPLOYMENT, **extra})
    assert type(record) is record_type
    assert fields(record) == {**DEPLOYMENT_DEFAULTS, **changed}


@pytest.mark.parametrize(
    "convert",
    [
        C.convert_model_deployment_dict_to_model_deployment,
        C.convert_app_deployment_setting_dict_to_app_deployment_setting,
    ],
)
@pytest.mark.parametrize("obj", [{"key": "d"}, {"name": "n"}, ["key", "name"]])
def test_deployment_conversion_failures(convert, obj):
    with pytest.raises((KeyError, TypeError)):
        convert(obj)


# --- versions ------------------------------------------------------------------------------------------------------


def model_version(**change):
    return {"id": 5, "version": "1.0", "model_deployment": dict(DEPLOYMENT), "stage": "production", **change}


def app_version(**change):
    return {"id": 5, "version": "1.0", "app_deployment_setting": dict(DEPLOYMENT), "stage": "production", **change}


@pytest.mark.parametrize(
    "change, version_id, version, stage",
    [
        ({}, 5, "1.0", "production"),
        ({"id": "12"}, 12, "1.0", "production"),
        ({"id": 7.9}, 7, "1.0", "production"),
        ({"version": 3}, 5, "3", "production"),
        ({"version": None}, 5, "None", "production"),
        *[({"stage": v}, 5, "1.0", None) for v in (None, "", False, 0)],
        ({"stage": True}, 5, "1.0", "True"),
        ({"stage": 2}, 5, "1.0", "2"),
    ],
)
@pytest.mark.parametrize(
    "make, convert, record_type, deployment_field, deployment_type",
    [
        (
            model_version,
            "convert_model_version_dict_to_model_version",
            ModelMetaVersion,
            "model_deployment",
            ModelDeployment,
        ),
        (
            app_version,
            "convert_app_version_dict_to_app_version",
            AppMetaVersion,
            "app_deployment_setting",
            AppDeploymentSetting,
        ),
    ],
)
def test_version_conversion(
    make, convert, record_type, deployment_field, deployment_type, change, version_id, version, stage
):
    record = getattr(C(), convert)(make(**change))
    assert type(record) is record_type
    assert (record.version_id, record.id, record.version, record.stage) == (version_id, version_id, version, stage)
    deployment = getattr(record, deployment_field)
    assert type(deployment) is deployment_type and fields(deployment) == DEPLOYMENT_DEFAULTS


@pytest.mark.parametrize(
    "make, convert, deployment_field",
    [
        (model_version, "convert_model_version_dict_to_model_version", "model_deployment"),
        (app_version, "convert_app_version_dict_to_app_version", "app_deployment_setting"),
    ],
)
@pytest.mark.parametrize("missing", ["id", "version", "deployment", "stage"])
def test_version_keys_are_all_required(make, convert, deployment_field, missing):
    obj = make()
    del obj[deployment_field if missing == "deployment" else missing]
    with pytest.raises(KeyError):
        getattr(C(), convert)(obj)


@pytest.mark.parametrize("version_id, error", [(None, TypeError), ("v1", ValueError), ([1], TypeError)])
def test_version_id_that_is_not_an_integer_fails(version_id, error):
    with pytest.raises(error):
        C().convert_model_version_dict_to_model_version(model_version(id=version_id))


def test_version_conversion_converts_its_deployment_through_the_same_converter():
    class Marking(K8sResponseConverter):
        @staticmethod
        def convert_app_deployment_setting_dict_to_app_deployment_setting(d):
            return AppDeploymentSetting(
                key="marked", name=d["name"], worker_type="", scaling="", startup_script=False, custom_image=""
            )

    assert Marking().convert_app_version_dict_to_app_version(app_version()).app_deployment_setting.key == "marked"


# --- models and apps -----------------------------------------------------------------------------------------------

KEPT_DRAFT_MARKS = [False, None, "false", 1, "yes", "TRUE ", "missing"]
DROPPED_DRAFT_MARKS = [True, "true", "True", "TRUE"]


def with_draft(make, mark, version_id):
    version = make(id=version_id)
    if mark != "missing":
        version["draft"] = mark
    return version


@pytest.mark.parametrize("family", ["model", "app"])
def test_drafts_are_left_out_of_the_versions(family):
    make = model_version if family == "model" else app_version
    marks = KEPT_DRAFT_MARKS + DROPPED_DRAFT_MARKS
    versions = [with_draft(make, mark, i) for i, mark in enumerate(marks)]
    obj = {"id": 1, "name": "n", f"{family}_prefix": dict(PREFIX), f"{family}_versions": versions}
    convert = C().convert_model_dict_to_model_meta if family == "model" else C().convert_app_dict_to_app_meta
    record = convert(obj)
    assert [v.id for v in getattr(record, f"{family}_versions")] == list(range(len(KEPT_DRAFT_MARKS)))


MODEL = {"id": 1, "name": "churn", "model_prefix": dict(PREFIX)}


@pytest.mark.parametrize(
    "change, model_id, name, versions",
    [
        ({}, 1, "churn", []),
        ({"model_versions": []}, 1, "churn", []),
        ({"id": "42"}, 42, "churn", []),
        ({"id": 3.7, "name": 5}, 3, "5", []),
        ({"id": True}, 1, "churn", []),
        ({"name": None}, 1, "None", []),
        ({"model_versions": [model_version(id=8), model_version(id=9)]}, 1, "churn", [8, 9]),
    ],
)
def test_model_conversion(change, model_id, name, versions):
    record = C().convert_model_dict_to_model_meta({**MODEL, **change})
    assert type(record) is ModelMeta
    assert (record.model_id, record.name, [v.id for v in record.model_versions]) == (model_id, name, versions)
    assert type(record.model_prefix) is ModelPrefix and fields(record.model_prefix) == PREFIX


APP = {"id": 1, "name": "board", "app_prefix": dict(PREFIX)}
APP_DEFAULTS = {
    "visible_name": "",
    "description": "",
    "owner_email": "",
    "icon": "",
    "sort_order": None,
    "has_extra_conf": False,
    "has_extra_secret": False,
}


@pytest.mark.parametrize(
    "extra, changed",
    [
        ({}, {}),
        ({"description": None}, {"description": None}),
        (
            {"visible_name": None, "owner_email": 7, "icon": {"u": 1}},
            {"visible_name": None, "owner_email": 7, "icon": {"u": 1}},
        ),
        ({"sort_order": "7"}, {"sort_order": 7}),
        ({"sort_order": None}, {}),
        ({"sort_order": 2.9}, {"sort_order": 2}),
        ({"has_extra_secret": "True"}, {"has_extra_secret": True}),
        ({"has_extra_secret": None, "has_extra_conf": "1"}, {}),
        ({"has_extra_conf": True}, {"has_extra_conf": True}),
    ],
)
def test_app_conversion(extra, changed):
    record = C().convert_app_dict_to_app_meta({**APP, **extra})
    assert type(record) is AppMeta
    assert (record.app_id, record.name, record.app_versions) == (1, "board", [])
    assert type(record.app_prefix) is AppPrefix and record.app_prefix.key == "k1"
    assert {k: getattr(record, k) for k in APP_DEFAULTS} == {**APP_DEFAULTS, **changed}


@pytest.mark.parametrize("family", ["model", "app"])
@pytest.mark.parametrize(
    "change, error",
    [
        ({"id": None}, TypeError),
        ({"id": "x"}, ValueError),
        ({"versions": None}, TypeError),
        ({"versions": 3}, TypeError),
        ({"versions": ["v"]}, TypeError),
        ({"versions": [{"id": 1}]}, KeyError),
        ({"prefix": {"key": "k"}}, KeyError),
        ({"drop": "id"}, KeyError),
        ({"drop": "name"}, KeyError),
        ({"drop": "prefix"}, KeyError),
    ],
)
def test_model_and_app_conversion_failures(family, change, error):
    obj = {"id": 1, "name": "n", f"{family}_prefix": dict(PREFIX)}
    for key, value in change.items():
        if key == "drop":
            del obj[f"{family}_{value}" if value == "prefix" else value]
        elif key in ("versions", "prefix"):
            obj[f"{family}_{key}"] = value
        else:
            obj[key] = value
    convert = C().convert_model_dict_to_model_meta if family == "model" else C().convert_app_dict_to_app_meta
    with pytest.raises(error):
        convert(obj)


@pytest.mark.parametrize("sort_order, error", [("2.5", ValueError), ([], TypeError)])
def test_app_sort_order_that_is_not_an_integer_fails(sort_order, error):
    with pytest.raises(error):
        C().convert_app_dict_to_app_meta({**APP, "sort_order": sort_order})
