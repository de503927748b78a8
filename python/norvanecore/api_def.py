"""Stand-in for the platform's ``api_def`` module.

Holds only the records that the compiled modules of this package use: the model
configuration and its search results, the metadata a model host's answer headers carry, the storage object record of the folder tree, file
statuses, task states and the worker protocol's requests and responses.
"""

from __future__ import annotations

from datetime import datetime
from enum import Enum
from typing import Any, List, Optional, Union

from pydantic import BaseModel, ConfigDict, Field, SerializeAsAny, ValidationError

from norvanecore.api_base import ConnConf, EngConf, NVXRequest, NVXResponse, _masked_repr_args


# Each record builds its validator and serialiser at its first use (defer_build, which the kinds inherit), so
# importing the package builds none of them; the classes themselves exist at import, as the compiled modules
# import them by name and subclass them.
class ModelConfig(BaseModel):
    """A model configuration, kept as given; a worker's build reports its `state` ("Completed" once done),
    its `errors`, its `score` and the folder of the built model on the worker (`model_dir`)."""

    model_config = ConfigDict(defer_build=True, extra="allow", protected_namespaces=(), hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    state: Optional[str] = None
    errors: Any = None
    score: Any = None
    model_dir: Optional[str] = None

    @classmethod
    def load(cls, value: Any) -> Optional["ModelConfig"]:
        """The record for a dictionary or its JSON text; a record is returned as it is. A dictionary that
        makes no record gives None; text that is no JSON object raises ValueError."""
        if isinstance(value, cls):
            return value
        if isinstance(value, (str, bytes, bytearray)):
            return cls.model_validate_json(value)
        try:
            return cls.model_validate(value)
        except ValidationError:
            return None


class ModelAPIHeaderMeta(BaseModel):
    """What the headers of a model host's answer say about the deployment that served it; made empty and
    filled field by field by the gateway (which converts the two integers itself)."""

    model_config = ConfigDict(defer_build=True, protected_namespaces=())

    model_id: Optional[int] = None
    model_version: Optional[str] = None
    model_deployment_key: Optional[str] = None
    pod_name: Optional[str] = None
    model_prefix: Optional[str] = None
    model_name: Optional[str] = None
    traffic_weight: Optional[int] = None
    auth_detail: Optional[str] = None
    extra_config: Optional[str] = None


class ModelSearchResults(BaseModel):
    """The models a worker found for a search, each as the worker describes it."""

    model_config = ConfigDict(defer_build=True, extra="allow", hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    models: List[dict] = []


class TaskState(str, Enum):
    """Where a task started on a worker stands."""

    RUNNING = "RUNNING"
    SUCCESS = "SUCCESS"
    ERROR = "ERROR"
    UNKNOWN = "UNKNOWN"  # the worker knows no task of that id


class StorageMetaChildrenLoadStatus(str, Enum):
    """Whether a folder record's children have been listed."""

    NOT_LOADED = "NOT_LOADED"
    LOADED = "LOADED"


class ObjectStorageMeta(BaseModel):
    """One storage object or folder, as a file browser shows it (a worker's listing may leave out the key,
    the size and the time)."""

    model_config = ConfigDict(defer_build=True)

    key: Optional[str] = None
    name: str = ""
    prefix: str = ""
    is_folder: bool = False
    level: int = 0
    size: Optional[int] = None
    last_modified: Optional[datetime] = None
    children: Optional[List["ObjectStorageMeta"]] = None
    children_loaded: StorageMetaChildrenLoadStatus = StorageMetaChildrenLoadStatus.NOT_LOADED


class FileStatus(BaseModel):
    """A local file's path, size in bytes and modification time (seconds since the epoch); -1 and -1.0
    for a path that does not exist."""

    model_config = ConfigDict(defer_build=True)

    file_path: str
    file_size: int
    file_epoch: float


# The worker protocol: requests are named after their class less "Request";
# a reply's meta_name plus "Response" names its record here.


class PingRequest(NVXRequest):
    pass


class HeartBeatRequest(NVXRequest):
    pass


class GetSystemStatRequest(NVXRequest):
    pass


class GetSystemStatResponse(NVXResponse):
    system_stat: Optional[dict] = None
    node_version: Optional[str] = None


class GetFileStatusRequest(NVXRequest):
    node_path_list: List[str] = []
    recursive: bool = False


class GetFileStatusResponse(NVXResponse):
    file_status_list: Optional[List[FileStatus]] = None


class UploadFilesRequest(NVXRequest):
    pass


class DownloadFilesRequest(NVXRequest):
    node_path_list: List[str] = []
    recursive: bool = False


# The storage configurations below travel whole (an S3ConnConf with its keys, which
# the worker needs); their repr(), and so every record's, leaves the secrets out.


class GetObjectStorageMetaRequest(NVXRequest):
    conn_conf: Optional[SerializeAsAny[ConnConf]] = None
    prefix: Optional[str] = None


class GetObjectStorageMetaResponse(NVXResponse):
    meta_list: Optional[List[ObjectStorageMeta]] = None


class UploadFilesToCloudRequest(NVXRequest):
    conn_conf: Optional[SerializeAsAny[ConnConf]] = None


class CopyFilesRequest(NVXRequest):
    source_path_list: List[str] = []
    target_dir_path: Optional[str] = None
    source_path_to_cut: Optional[str] = None


class UploadWorkerFilesRequest(NVXRequest):
    conn_conf: Optional[SerializeAsAny[ConnConf]] = None
    source_path_list: List[str] = []
    target_dir_path: Optional[str] = None
    source_path_to_cut: Optional[str] = None


class ViewLogsRequest(NVXRequest):
    view_norvane_log: bool = True
    log_size_mb: Union[int, float] = 10


class ViewLogsResponse(NVXResponse):
    # The log as Base64 of its UTF-8 bytes; empty or None when there is none.
    norvane_log: Optional[str] = None


class CloneLogsRequest(NVXRequest):
    pass


class CreateProcessRequest(NVXRequest):
    pass


class CreateProcessResponse(NVXResponse):
    process_id: Optional[int] = None
    # The new process's operating-system id; None when the worker does not report it.
    os_pid: Optional[int] = None


class KillProcessRequest(NVXRequest):
    process_id: Optional[int] = None
    process_uuid: Optional[str] = None


class KillProcessesRequest(NVXRequest):
    process_id_list: List[int] = []


class RestartNodeSvcRequest(NVXRequest):
    restart_reason_to_log: Optional[str] = None


class ReplicateNodeRequest(NVXRequest):
    source_node_name: Optional[str] = None
    source_node_dns: Optional[str] = None
    # The source worker's whole key-pair file: sent, never shown (kept out of repr()).
    source_node_pem_data: Optional[str] = Field(default=None, repr=False)


# The worksheet process's requests.


class RunStepsRequest(NVXRequest):
    # The steps as their attribute dictionaries, in order.
    step_dict_list: List[dict] = []
    reset_steps: bool = False


class LoadRequest(NVXRequest):
    conn_conf: Optional[SerializeAsAny[ConnConf]] = None
    eng_conf: Optional[SerializeAsAny[EngConf]] = None


class ProfileWSRequest(NVXRequest):
    profile_uuid: Optional[str] = None
    title: Optional[str] = None
    compare_to_original: bool = False


class XLImportRequest(NVXRequest):
    # The workbook's file name, without its folder (the worker reads it from its Excel cache).
    file_name: Optional[str] = None


class XLImportResponse(NVXResponse):
    dp_content: Optional[str] = None
    dp_err_warning: Optional[str] = None


# Starting a known web service (Jupyter Lab, VS Code, MLflow, ...) on a worker.


class StartExtSvcRequest(NVXRequest):
    svc_name: Optional[str] = None
    # The local port the caller forwards to the service (its default port where nothing is forwarded).
    port: Optional[int] = None
    dark_mode: bool = True
    auto_start_after_failure: bool = False
    singleton_service_per_node: bool = True


class StartExtSvcResponse(NVXResponse):
    # The port on the worker on which the service listens.
    port: Optional[int] = None
    # What the caller needs of the started service; services behind a token report it under "token".
    options: Optional[dict] = None


# The worksheet process's state, frame, export, models and heartbeat.


class GetWSStateRequest(NVXRequest):
    # How long the worker may wait for the worksheet to become free before it answers.
    wait_for_free_sec: float = 600.0


class GetWSStateResponse(NVXResponse):
    busy: Optional[bool] = None
    # The worksheet's steps in their dictionary form, in order.
    step_dict_list: Optional[List[dict]] = None
    # Each the JSON text of one result reporting an issue of an asynchronous operation.
    async_op_issues_json_list: Optional[List[str]] = None


class GetDFRequest(NVXRequest):
    pass


class ExportDataRequest(NVXRequest):
    source_conn_conf: Optional[SerializeAsAny[ConnConf]] = None
    conn_conf: Optional[SerializeAsAny[ConnConf]] = None
    eng_conf: Optional[SerializeAsAny[EngConf]] = None
    step_dict_list: Optional[List[dict]] = None


class CreateModelRequest(NVXRequest):
    model_config = ConfigDict(protected_namespaces=())

    model_conf: Optional[ModelConfig] = None
    # False: start the build; True: report the state of the build that model_conf names.
    status_check: bool = False


class CreateModelResponse(NVXResponse):
    model_config = ConfigDict(extra="allow", protected_namespaces=())

    model_conf: Optional[ModelConfig] = None


class RegisterModelRequest(NVXRequest):
    model_config = ConfigDict(protected_namespaces=())

    model_dir: Optional[str] = None


class SearchModelsRequest(NVXRequest):
    # The search text as Base64 of its UTF-8 bytes.
    filter_string_b64: Optional[str] = None
    max_results: int = 100


class SearchModelsResponse(NVXResponse):
    model_config = ConfigDict(extra="allow", protected_namespaces=())

    model_search_results: Optional[ModelSearchResults] = None


# Tasks: a Python file run on a worker in a process of its own.


class RunTaskRequest(NVXRequest):
    task_uuid: Optional[str] = None
    task_file_path: Optional[str] = None


class CheckTaskStateRequest(NVXRequest):
    task_uuid: Optional[str] = None


class CheckTaskStateResponse(NVXResponse):
    task_state: Optional[TaskState] = None
