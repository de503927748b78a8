import configparser
import inspect
import os

import pytest

from norvanecore.model_settings_parser import ModelSettingsParser

ALL_MISSING = (
    "'name' key (model name) is missing.\n"
    "'desc' key (model description) is missing.\n"
    "'features' key with a list of features separated by comma (,) is missing.\n"
    "'predicted_label_name' key is missing.\n"
    "'model_file' key needs to be defined.\n"
)

COMPLETE = """[model]
name = Churn
desc = Predicts churn
features = a, b, c
predicted_label_name = churned
model_file = model.pkl
"""


@pytest.fixture
def model_dir(tmp_path, monkeypatch):
    """A model folder m/ in a working folder of its own, with model.pkl in it."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "model.pkl").write_bytes(b"p")
    return tmp_path / "m"


def parse(model_dir, text):
    path = model_dir / "model.conf"
    path.write_text(text)
    return ModelSettingsParser(str(path))


@pytest.mark.parametrize(
    "text, field, expected",
    [
        ("[model]\nName = N\n", "name", "N"),  # keys fold to lower case
        ('[model]\nname = "quoted"\n', "name", "quoted"),
        ("[model]\nname = ' spaced '\n", "name", " spaced "),  # spaces inside apostrophes stay
        ("[model]\nname = '\"inner\"'\n", "name", '"inner"'),  # one pass per character
        ("[model]\nname = '\t\"x\"\t'\n", "name", '\t"x"\t'),  # tabs are not cleaned
        ("[model]\nname = 100%% sure\n", "name", "100% sure"),
        ("[model]\nbase = B\nname = %(base)s-1\n", "name", "B-1"),
        ("[DEFAULT]\ncontact = me@x\n[model]\nname = N\n", "contact", "me@x"),
        ("[model]\nname = a # not a comment\n", "name", "a # not a comment"),
        ("[model]\nname =\n", "name", ""),
        ("[model]\ndesc =\n  first\n\n  second\n", "desc", "first\n\nsecond"),  # value starting on the next line
        ("[model]\nmodel_artifacts_include_sub_dirs = true\n", "model_artifacts_include_sub_dirs", "true"),
        ("[model]\nname = x:y = z\n", "name", "x:y = z"),  # the first separator splits
        ("[Model]\nname = N\n", "name", None),  # section names are literal
        ("[ model ]\nname = N\n", "name", None),
        ("# only a comment\n; another\n\n[other]\nname = N\n", "name", None),
        ("[model]\nname = N\n", "contact", None),
    ],
)
def test_values_are_read_and_cleaned(model_dir, text, field, expected):
    assert getattr(parse(model_dir, text), field) == expected


@pytest.mark.parametrize(
    "text, error",
    [
        ("name = N\n[model]\n", configparser.MissingSectionHeaderError),
        ("[model]\nname = N\n[model]\n", configparser.DuplicateSectionError),
        ("[model]\nname = N\nName = M\n", configparser.DuplicateOptionError),
        ("[model]\njust a line\n", configparser.ParsingError),
        ("[model]\nname = 100% sure\n", configparser.InterpolationSyntaxError),
        ("[model]\nname = %(nowhere)s\n", configparser.InterpolationMissingOptionError),
    ],
)
def test_reader_errors_reach_the_caller(model_dir, text, error):
    with pytest.raises(error):
        parse(model_dir, text)


def test_a_bad_percent_sign_in_a_key_never_read_is_harmless(model_dir):
    assert parse(model_dir, "[model]\nname = N\nother = 5% off\n").name == "N"


@pytest.mark.parametrize(
    "features, expected",
    [
        ("\"a\", 'b' ,  c", ["a", "b", "c"]),
        ("a,,b", ["a", "", "b"]),
        ("a,\n  b", ["a", "\nb"]),  # items keep their line feeds
        ("a, \t\"'x'\"\t, c", ["a", "\t\"'x'\"\t", "c"]),  # and their tabs
        ("", []),
    ],
)
def test_features_list(model_dir, features, expected):
    assert parse(model_dir, f"[model]\nfeatures = {features}\n").features_list == expected


def test_feature_help_items_are_cleaned_in_three_passes(model_dir, capsys):
    p = parse(model_dir, "[model]\nfeatures = a, b, c\nfeatures_help = first, \t\"'middle'\"\t, 'last'\n")
    assert p.features_help_list == ["first", "middle", "last"]
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize(
    "keys, help_count, feature_count",
    [
        ("features = a, b, c\nfeatures_help = x, y\n", 2, 3),
        ("features_help = only\n", 1, 0),
    ],
)
def test_feature_help_of_another_length_is_ignored_with_a_warning(model_dir, capsys, keys, help_count, feature_count):
    p = parse(model_dir, "[model]\n" + keys)
    assert p.features_help_list == []
    assert capsys.readouterr().err == (
        "Error reading 'features_help' key in model .conf file. Number of help info (%d) does not match number "
        "of items in 'features' (%d). Feature help will be ignored\n" % (help_count, feature_count)
    )


@pytest.mark.parametrize(
    "text, expected",
    [
        (COMPLETE, ""),
        ("[other]\nname = N\n", ALL_MISSING),
        (
            "[model]\nname =\ndesc = d\nfeatures = a\npredicted_label_name = y\n",
            "'name' key (model name) is missing.\n'model_file' key needs to be defined.\n",
        ),
    ],
)
def test_verify_model_conf(model_dir, text, expected):
    assert parse(model_dir, text).verify_model_conf() == expected


def test_fields_in_constructor_order(model_dir):
    p = parse(model_dir, COMPLETE)
    assert list(vars(p)) == [
        "config",
        "model_conf_content",
        "model_conf_path",
        "model_root_dir",
        "name",
        "desc",
        "features_list",
        "predicted_label_name",
        "contact",
        "features_help_list",
        "model_artifacts",
        "model_artifacts_include_sub_dirs",
        "model_file",
    ]
    assert p.model_conf_content == COMPLETE and p.model_root_dir == str(model_dir)
    assert isinstance(p.config, configparser.ConfigParser)
    assert p._read("model", "nothing", "dflt") == "dflt" and p._read("nosection", "name") is None


def test_signature():
    assert str(inspect.signature(ModelSettingsParser)) == (
        "(model_conf_path: 'str', model_conf_content: 'Optional[str]' = None)"
    )


def _paths(model_dir, *names):
    return [os.path.join(str(model_dir), n) for n in names]


@pytest.mark.parametrize(
    "artifacts, folders, expected",
    [
        ('"*"', [], lambda m: [str(m), *_paths(m, "model.conf", "model.pkl")]),
        ("data/*, model.pkl", ["data"], lambda m: _paths(m, "data/", "model.pkl", "model.conf")),
        ("model.pkl, model.pkl", [], lambda m: _paths(m, "model.pkl", "model.pkl", "model.conf")),
        ("", [], lambda m: _paths(m, "model.conf", "model.pkl")),
        (" , model.pkl", [], lambda m: [str(m) + os.sep, *_paths(m, "model.pkl", "model.conf")]),
    ],
)
def test_artifact_list(model_dir, artifacts, folders, expected):
    for f in folders:
        (model_dir / f).mkdir()
    p = parse(model_dir, COMPLETE + f"model_artifacts = {artifacts}\nmodel_artifacts_include_sub_dirs = true\n")
    assert p.get_model_artifact_list() == expected(model_dir)
    assert p.get_model_artifact_list() == expected(model_dir)  # changes nothing


def test_artifact_outside_the_model_folder_is_taken_as_given(model_dir):
    (model_dir.parent / "shared.csv").write_text("x")  # in the working folder
    p = parse(model_dir, COMPLETE + "model_artifacts = shared.csv\n")
    assert p.get_model_artifact_list() == ["shared.csv", *_paths(model_dir, "model.conf", "model.pkl")]


@pytest.mark.parametrize(
    "tail, error",
    [
        ("model_artifacts = *.pkl\n", FileNotFoundError),  # no pattern matching: looks for ".pkl"
        ("model_artifacts = gone.bin\n", FileNotFoundError),
    ],
)
def test_missing_artifact_raises(model_dir, tail, error):
    with pytest.raises(error, match="not found in dir"):
        parse(model_dir, COMPLETE + tail).get_model_artifact_list()


def test_missing_model_file_is_reported_after_the_artifacts(model_dir):
    p = parse(model_dir, "[model]\nname = N\nmodel_artifacts = gone.bin\n")
    with pytest.raises(FileNotFoundError):
        p.get_model_artifact_list()
    p.model_artifacts = None
    with pytest.raises(AssertionError):
        p.get_model_artifact_list()
    p.model_file = "gone.pkl"
    with pytest.raises(FileNotFoundError, match="File gone.pkl not found in dir"):
        p.get_model_artifact_list()


def test_empty_file_without_content(model_dir):
    (model_dir / "model.conf").write_text("")
    with pytest.raises(AssertionError, match="^A local path with model conf or model conf content needs to passed$"):
        ModelSettingsParser(str(model_dir / "model.conf"))


def test_content_handed_over_for_a_path_starting_with_s3(model_dir):
    os.mkdir("s3_models")
    p = ModelSettingsParser("s3_models/model.conf", model_conf_content=COMPLETE)
    assert p.name == "Churn" and p.model_root_dir == "s3_models"
    assert p.model_conf_path == "s3_models/model.conf"


@pytest.mark.parametrize(
    "path_of",
    [
        lambda m: "S3://bucket/models/model.conf",  # passes the first check, its folder does not exist here
        lambda m: "model.conf",  # no folder part, though the file exists in the working folder
        lambda m: str(m / "absent.conf"),  # the path itself must exist
        lambda m: str(m / "model.pkl" / "model.conf"),  # folder part is a file
    ],
)
def test_path_checks(model_dir, path_of):
    (model_dir.parent / "model.conf").write_text(COMPLETE)
    with pytest.raises(AssertionError):
        ModelSettingsParser(path_of(model_dir), COMPLETE)


def test_relative_path_with_a_dot_folder(model_dir):
    (model_dir.parent / "model.conf").write_text(COMPLETE)
    p = ModelSettingsParser("./model.conf")
    assert p.model_root_dir == "." and p.name == "Churn"


def test_unreadable_file_error_propagates(model_dir):
    (model_dir / "model.conf").mkdir()
    with pytest.raises(IsADirectoryError):
        ModelSettingsParser(str(model_dir / "model.conf"))
