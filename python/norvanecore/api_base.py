"""Stand-in for the platform's ``api_base`` module.

Holds only the connection and engine configuration records that the compiled
modules of this package use: ``ConnConf`` with its kinds ``S3ConnConf`` (object
storage), ``LocalDatasetConnConf`` (a local file), ``RelationalConnConf`` (an SQL
source) and ``InMemoryConnConf`` (a frame held in memory), the factory
``ConnConfFactory``, the class look-up ``ConnConfClassFactory``, ``EngConf`` with
its six engine kinds, and the bases of the worker protocol's records
(``NVXRequest``, ``NVXResponse``, ``EmptyResponse``).
"""

from __future__ import annotations

import json
import os
from typing import Any, Optional

from pydantic import BaseModel, ConfigDict, Field, field_validator, model_serializer

from norvanecore.core_spec import NVXConn, NVXEng


def _masked_repr_args(record):
    # The package's one rule for what a record's text forms show (util.SecretText), imported when a record is
    # shown, so importing this module loads nothing more.
    from norvanecore.util import SecretText

    return SecretText.record_repr_args(record)


# Each record builds its validator and serialiser at its first use (defer_build, which the kinds inherit), so
# importing the package builds none of them; the classes themselves exist at import, as the compiled modules
# import them by name and subclass them.
# Secrets travel in the JSON form (the worker needs them) but a configuration's repr() and str() show "***" for
# them, also where it holds them as extra fields (one read back from JSON as a plain ConnConf) or inside a
# dictionary; a refused value is kept out of the validation error's text.
class ConnConf(BaseModel):
    """A connection configuration; kinds add the fields their connection needs."""

    model_config = ConfigDict(defer_build=True, extra="allow", hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    conn_type: NVXConn
    # How a load samples the source's rows (kept by every kind).
    sampling_method: Optional[str] = None
    sample_size: Optional[int] = None
    sample_size_app: Optional[int] = None
    # The identity of a saved connection on a region's console; None for one never saved.
    uuid: Optional[str] = None
    # The name of the worksheet the connection's data is loaded into; None until a load names it.
    ws_name: Optional[str] = None

    @property
    def friendly_long_desc(self) -> str:
        """A longer description for messages: "<connection type> connection"."""
        return f"{self.conn_type} connection"

    @property
    def friendly_desc(self) -> str:
        """A short description for messages and the activity log."""
        return self.friendly_long_desc


class S3ConnConf(ConnConf):
    conn_type: NVXConn = NVXConn.S3
    s3_bucket: Optional[str] = None
    aws_region: Optional[str] = None
    aws_access_key_id: Optional[str] = None
    # Secrets stay out of repr() altogether.
    aws_secret_access_key: Optional[str] = Field(default=None, repr=False)
    endpoint_url: Optional[str] = None
    aws_session_token: Optional[str] = Field(default=None, repr=False)


def _file_path(cls: type, value: Any) -> Any:
    """A path as text or a path object, kept as it is given; anything else fails at the call that builds the
    record rather than deep in a later load."""
    if value is None or isinstance(value, (str, os.PathLike)):
        return value
    raise TypeError(
        f"{cls.__name__}() argument 'file_path' must be str, os.PathLike or None, not {type(value).__name__}"
    )


class LocalDatasetConnConf(ConnConf):
    conn_type: NVXConn = NVXConn.LOCAL_DATASET
    file_path: Any = None
    # True when the file is a worksheet file rather than data.
    is_nvx_file: bool = False

    _check_file_path = field_validator("file_path", mode="before")(classmethod(_file_path))

    @property
    def friendly_desc(self) -> str:
        return f"Local file {self.file_path}"


class RelationalConnConf(ConnConf):
    conn_type: NVXConn = NVXConn.POSTGRESQL
    prefer_db_api: Optional[bool] = None
    chunk_size: Optional[int] = None


class InMemoryConnConf(ConnConf):
    conn_type: NVXConn = NVXConn.IN_MEMORY
    df: Any = None

    @property
    def friendly_desc(self) -> str:
        return "Data frame in memory"


class WorkerFileConnConf(ConnConf):
    """A file on a worker, as a preset connection hands it over; made with no arguments."""

    conn_type: NVXConn = NVXConn.WORKER_FILE
    file_path: Any = None
    # True when the file is a worksheet file rather than data.
    is_nvx_file: bool = False

    _check_file_path = field_validator("file_path", mode="before")(classmethod(_file_path))

    @property
    def friendly_desc(self) -> str:
        return f"Worker file {self.file_path}"


class ConnConfFactory:
    """Makes connection configuration records of the connection types served here."""

    _kinds = {
        NVXConn.S3: S3ConnConf,
        NVXConn.LOCAL_DATASET: LocalDatasetConnConf,
        NVXConn.IN_MEMORY: InMemoryConnConf,
        NVXConn.WORKER_FILE: WorkerFileConnConf,
    }

    @staticmethod
    def create_or_get(value: Any) -> Optional[ConnConf]:
        """The record for a dictionary or its JSON text; a record is returned as it is, None as None."""
        if value is None:
            return None
        if isinstance(value, ConnConf):
            return value
        if isinstance(value, (str, bytes, bytearray)):
            value = json.loads(value)
        if not isinstance(value, dict):
            raise TypeError(f"A connection configuration must be a dictionary, got {type(value).__name__}")
        if "conn_type" not in value:
            raise ValueError("A connection configuration needs a conn_type")
        conn_type = NVXConn.from_value(value["conn_type"])
        kind = ConnConfFactory._kinds.get(conn_type, ConnConf)
        return kind.model_validate({**value, "conn_type": conn_type})


class ConnConfClassFactory:
    """Finds the configuration class of a connection type."""

    @staticmethod
    def get_conn_conf_class(conn_type: NVXConn) -> type:
        """The configuration class of a connection type; ValueError for a type that has none."""
        try:
            return ConnConfFactory._kinds[conn_type]
        except KeyError:
            raise ValueError(f"No connection configuration class for {conn_type}") from None


class EngConf(BaseModel):
    """An engine configuration; ``eng_type`` names the data-frame engine."""

    model_config = ConfigDict(defer_build=True, extra="allow", hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    eng_type: NVXEng = NVXEng.PANDAS


class AutoEngConf(EngConf):
    eng_type: NVXEng = NVXEng.AUTO


class PandasEngConf(EngConf):
    eng_type: NVXEng = NVXEng.PANDAS


class DaskEngConf(EngConf):
    eng_type: NVXEng = NVXEng.DASK


class RapidsEngConf(EngConf):
    eng_type: NVXEng = NVXEng.RAPIDS


class RapidsDaskEngConf(EngConf):
    eng_type: NVXEng = NVXEng.RAPIDS_DASK


class SparkEngConf(EngConf):
    eng_type: NVXEng = NVXEng.SPARK


class EngConfFactory:
    """Makes engine configuration records."""

    _kinds = {
        NVXEng.AUTO: AutoEngConf,
        NVXEng.PANDAS: PandasEngConf,
        NVXEng.DASK: DaskEngConf,
        NVXEng.RAPIDS: RapidsEngConf,
        NVXEng.RAPIDS_DASK: RapidsDaskEngConf,
        NVXEng.SPARK: SparkEngConf,
    }

    @staticmethod
    def create_or_get(value: Any) -> Optional[EngConf]:
        """The record for an engine name ("AUTO", "pandas", an NVXEng member) or a dictionary of its fields; a
        record is returned as it is, None as None; an unknown engine raises ValueError."""
        if value is None or isinstance(value, EngConf):
            return value
        fields = dict(value) if isinstance(value, dict) else {"eng_type": value}
        eng_type = NVXEng.from_value(fields.get("eng_type", NVXEng.PANDAS))
        return EngConfFactory._kinds[eng_type].model_validate({**fields, "eng_type": eng_type})


class NVXRequest(BaseModel):
    """A request to a worker process. Its JSON text carries {"meta": {"meta_type": "Request", "meta_name":
    name}} before the record's own fields; ``name`` is the class name less "Request" ("Ping" for
    PingRequest)."""

    model_config = ConfigDict(defer_build=True, hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    @property
    def name(self) -> str:
        """The request's name: its class name less "Request"."""
        cls_name = type(self).__name__
        return cls_name[: -len("Request")] if cls_name.endswith("Request") else cls_name

    @model_serializer(mode="wrap")
    def _with_meta(self, handler):
        return {"meta": {"meta_type": "Request", "meta_name": self.name}, **handler(self)}


class NVXResponse(BaseModel):
    """A worker's reply record, validated from the whole reply object ("meta" included, kept as an extra
    field); ``op_result`` is set from the reply footer."""

    model_config = ConfigDict(defer_build=True, extra="allow", hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    op_result: Any = None


class EmptyResponse(NVXResponse):
    """The reply of a call that brought no record: only ``op_result``."""
