"""local_dataset's frame: the three classes as callers see them, the read statistics' text form, what loads late."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ANY, FUNCTION, STATIC, A, M, check_class  # noqa: E402

from norvanecore import local_dataset as ld  # noqa: E402

MODULE = "norvanecore.local_dataset"
STATS = "'LocalDatasetReadStats'"


def test_read_stats_shape():
    check_class(
        ld.LocalDatasetReadStats,
        [
            M(
                "__init__",
                FUNCTION,
                "(self, file_size: 'int', estimated_rows: 'Optional[int]', "
                "estimated_sec_to_process_1_mb: 'float', encoding: 'str', encoding_confidence: 'float', "
                "preview_text: 'Optional[str]' = None, preview_df: 'Optional[pd.DataFrame]' = None)",
            ),
            M("__str__", FUNCTION, "(self) -> 'str'"),
        ],
        module=MODULE,
        doc=ANY,
    )


def test_ws_file_shape():
    check_class(
        ld.WsFile,
        [
            M("__init__", FUNCTION, "(self)"),
            M(
                "save_ws_file",
                STATIC,
                "(path: 'str', ws_data_json: 'str', original_df_str_io: 'Optional[StringIO]' = None, "
                "present_df_str_io: 'Optional[StringIO]' = None)",
                doc=ANY,
            ),
            M(
                "read_ws_file",
                STATIC,
                "(path: 'str', preview_only=False, size_limit: 'int' = 4294967296) -> \"'WsFile'\"",
                doc=ANY,
            ),
        ],
        module=MODULE,
        doc=ANY,
    )
    assert vars(ld.WsFile()) == {
        "saving_core_version": None,
        "ws_data_dict": None,
        "original_data_bytes_io": None,
        "original_data_size": 0,
        "present_data_bytes_io": None,
        "present_data_size": 0,
    }


def test_local_dataset_shape():
    frame = "'pd.DataFrame'"
    check_class(
        ld.LocalDataset,
        [
            A("logger", ANY),
            M("_get_ws_file_read_stats", FUNCTION, f"(self, file_path: 'str') -> {STATS}"),
            M("_get_xlsx_file_read_stats", FUNCTION, f"(self, file_path: 'str') -> {STATS}"),
            M("is_binary_string", FUNCTION, "(self, input_bytes: 'bytes') -> 'bool'", doc=ANY),
            M("is_zip_file", STATIC, "(file_path: 'str') -> 'bool'", doc=ANY),
            M("can_app_open", STATIC, "(path: 'Optional[str]') -> 'bool'", doc=ANY),
            M("_make_text_pretty", FUNCTION, "(self, file_path: 'str', preview_text: 'str') -> 'str'"),
            M("_get_any_file_read_stats", FUNCTION, f"(self, file_path: 'str') -> {STATS}"),
            M(
                "get_file_read_stats",
                FUNCTION,
                "(self, file_path: 'str') -> 'Optional[LocalDatasetReadStats]'",
                doc=ANY,
            ),
            M("_get_directory_read_stats", FUNCTION, "(self, path: 'str') -> 'Optional[LocalDatasetReadStats]'"),
            M("_get_file_read_stats", FUNCTION, f"(self, file_path: 'str') -> {STATS}"),
            M(
                "_detect_encoding",
                FUNCTION,
                "(self, bytes_top: 'bytes', bytes_bottom: 'Optional[bytes]' = None) -> 'Tuple[str, float]'",
            ),
            M(
                "_load_bottom",
                FUNCTION,
                "(self, file_name: 'str', encoding: 'str', samples: 'int', "
                f"estimated_row_count: 'Optional[int]' = 0) -> {frame}",
            ),
            M(
                "_load_random",
                FUNCTION,
                "(self, file_name: 'str', encoding: 'str', samples: 'int', "
                f"estimated_row_count: 'Optional[int]' = 0) -> {frame}",
            ),
            M(
                "load_csv",
                FUNCTION,
                "(self, file_path: 'str', sampling_settings: 'SamplingSettings', "
                f"encoding: 'Optional[str]' = None, estimated_row_count: 'Optional[int]' = None) -> {frame}",
                doc=ANY,
            ),
            M("_detect_encoding_from_path", FUNCTION, "(self, file_path: 'str') -> 'str'"),
            M(
                "_load_csv",
                FUNCTION,
                "(self, file_path: 'str', sampling_settings: 'SamplingSettings', encoding: 'str', "
                f"estimated_row_count: 'Optional[int]') -> {frame}",
            ),
            M("load_non_csv", STATIC, f"(file_name: 'str') -> {frame}", doc=ANY),
            M("is_cloud_file", STATIC, "(path: 'str') -> 'bool'", doc=ANY),
            M(
                "get_file_status",
                STATIC,
                "(file_path: 'str', recursive: 'bool', is_top_level=True, "
                "exclude_hidden: 'bool' = False, exclude_with_no_extension: 'bool' = False) -> 'List[FileStatus]'",
                doc=ANY,
            ),
            M("get_full_path", STATIC, "(file_name_or_path: 'str', parent_dir: 'str') -> 'str'", doc=ANY),
            M(
                "extract_zip",
                STATIC,
                "(input_zip, ignored_files: 'Optional[list]' = None, size_limit: 'int' = 4294967296) -> 'dict'",
                doc=ANY,
            ),
            M("create_folder", STATIC, "(full_path: 'str')", doc=ANY),
            M("_is_hidden", STATIC, "(path: 'str') -> 'bool'"),
            M("_has_file_extension", STATIC, "(path: 'str') -> 'bool'"),
            M("delete_keys", FUNCTION, "(self, keys: 'List[str]', delete_sub_keys: 'bool' = False)", doc=ANY),
            M("_delete_directory", FUNCTION, "(self, key: 'str', delete_sub_keys: 'bool' = False)"),
            M("_delete_file", FUNCTION, "(self, key: 'str')"),
            M("_is_directory", STATIC, "(key: 'str') -> 'bool'"),
        ],
        module=MODULE,
        doc=ANY,
    )
    assert ld.LocalDataset.logger.name == "norvane.core"
    assert vars(ld.LocalDataset()) == {}


def test_module_names_in_load_order():
    names = [n for n in vars(ld) if not n.startswith("__")]
    assert names == [
        "os",
        "base64",
        "shutil",
        "sys",
        "StringIO",
        "datetime",
        "List",
        "Optional",
        "Tuple",
        "S_ISDIR",
        "BytesIO",
        "pd",
        "FileStatus",
        "get_logger",
        "Log",
        "CoreSpec",
        "SamplingSettings",
        "LocalDatasetReadStats",
        "WsFile",
        "LocalDataset",
    ]
    from norvanecore.sampling import SamplingSettings

    assert ld.SamplingSettings is SamplingSettings


@pytest.mark.parametrize(
    "values, expected",
    [
        (
            (0, None, 0, "utf-8", 0.0),
            "file_size: 0 estimated_rows: None estimated_sec_to_process_1_mb: 0 encoding: utf-8 encoding_confidence: 0.0 ",
        ),
        (
            (0, None, 0.0, "utf-8", 0.0),
            "file_size: 0 estimated_rows: None estimated_sec_to_process_1_mb: 0.0 "
            "encoding: utf-8 encoding_confidence: 0.0 ",
        ),
        (
            (12345678, 19530, 1e-05, "ISO-8859-1", 0.73),
            "file_size: 12345678 estimated_rows: 19530 "
            "estimated_sec_to_process_1_mb: 1e-05 encoding: ISO-8859-1 encoding_confidence: 0.73 ",
        ),
        (
            (1, 2, 2.0, "None", 1.0),
            "file_size: 1 estimated_rows: 2 estimated_sec_to_process_1_mb: 2.0 encoding: None encoding_confidence: 1.0 ",
        ),
        (
            (1, 2, 1e16, "b\udcff", 0.1 + 0.2),
            "file_size: 1 estimated_rows: 2 estimated_sec_to_process_1_mb: 1e+16 "
            "encoding: b\udcff encoding_confidence: 0.30000000000000004 ",
        ),
    ],
)
def test_read_stats_text_form(values, expected):
    stats = ld.LocalDatasetReadStats(*values)
    assert str(stats) == expected
    assert stats.preview_text is None and stats.preview_df is None
    stats.preview_text, stats.preview_df = "a,b", object()
    assert str(stats) == expected


def test_read_stats_stores_values_unchanged_and_needs_five():
    df = object()
    stats = ld.LocalDatasetReadStats(
        file_size="x",
        estimated_rows=[],
        estimated_sec_to_process_1_mb=None,
        encoding=b"e",
        encoding_confidence=3,
        preview_text="p",
        preview_df=df,
    )
    assert (stats.file_size, stats.estimated_rows, stats.encoding, stats.encoding_confidence) == ("x", [], b"e", 3)
    assert stats.preview_df is df
    with pytest.raises(TypeError, match="encoding_confidence"):
        ld.LocalDatasetReadStats(1, 2, 0.5, "utf-8")


def test_static_operations_need_no_instance_and_instance_ones_do():
    assert ld.LocalDataset.is_cloud_file("s3://b/k") is True
    assert ld.LocalDataset().is_cloud_file("/data/s3.csv") is False
    with pytest.raises(TypeError):
        ld.LocalDataset._delete_file("/nowhere")


def test_importing_loads_neither_chardet_nor_packaging_nor_util(run_python):
    run = run_python("""
        import sys
        from norvanecore import local_dataset
        print(sorted(m for m in ("chardet", "packaging", "packaging.version", "norvanecore.util") if m in sys.modules))
    """).check()
    assert run.stdout.strip() == "[]"
