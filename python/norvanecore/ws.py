"""Stand-in for the platform's ``ws`` module: the worksheet record and its companions.

Holds only what the worksheet manager relies on: ``Worksheet`` (the current and original frames, the
steps, the column view, the activity log, the sampling settings and the busy flag), ``ActivityLog``
with ``ActivityState`` and ``ActivityType``, ``ColStats`` and ``ColViewStat``. The dictionary form
that ``get_trimmed_ws_for_json`` gives (passed through ``json.dumps`` with ``json_converter``) is what
``Worksheet.create_from_dict`` reads back; frames are not part of it (the worksheet file keeps them
apart).
"""

from __future__ import annotations

import datetime as _dt
from enum import Enum
from typing import Any, List, Optional

from norvanecore.api_base import ConnConfFactory
from norvanecore.sampling import SamplingSettings
from norvanecore.steps import Step, StepParam, StepType


class ActivityState(str, Enum):
    """The state of an activity log entry."""

    SUCCESSFUL = "SUCCESSFUL"
    ERROR = "ERROR"
    WARNING = "WARNING"
    IN_PROGRESS = "IN_PROGRESS"


class ActivityType(str, Enum):
    """The kind of an activity log entry: a system entry or a user's comment."""

    SYS_LOG = "SYS_LOG"
    COMMENT = "COMMENT"


class ActivityLog:
    """One entry of a worksheet's activity log, stamped (UTC) when it is made."""

    def __init__(self, state, message, type, username, created_at: Optional[str] = None):
        self.state = ActivityState(state)
        self.message = message
        self.type = ActivityType(type)
        self.username = username
        self.created_at = created_at or _dt.datetime.now(_dt.timezone.utc).isoformat()

    @property
    def is_comment(self) -> bool:
        """True for a user's comment, False for a system entry."""
        return self.type == ActivityType.COMMENT

    def belongs_to(self, user_name) -> bool:
        """True when the entry was made by the user `user_name`."""
        return self.username == user_name

    # The names the process handles read the entry by.
    @property
    def activity_text(self):
        """The entry's message."""
        return self.message

    @property
    def activity_state(self) -> ActivityState:
        """The entry's state."""
        return self.state

    @property
    def log_time(self) -> str:
        """When the entry was made, an ISO 8601 text."""
        return self.created_at

    def to_dict(self) -> dict:
        """The entry as the worksheet file stores it: state, message, type, user name and time."""
        return {
            "state": self.state.value,
            "message": self.message,
            "type": self.type.value,
            "username": self.username,
            "created_at": self.created_at,
        }

    @staticmethod
    def create_from_dict(value: dict) -> "ActivityLog":
        """The entry a dict of to_dict describes."""
        return ActivityLog(value["state"], value["message"], value["type"], value["username"], value.get("created_at"))

    def __repr__(self):
        return f"ActivityLog({self.state.value}, {self.message!r}, {self.type.value}, {self.username!r})"


class ColStats:
    """The statistics of one column with its histogram."""

    def __init__(self, *, col_name, stats, hist_values, hist_labels, is_boolean_field):
        self.col_name = col_name
        self.stats = stats
        self.hist_values = hist_values
        self.hist_labels = hist_labels
        self.is_boolean_field = is_boolean_field


class ColViewStat:
    """A column's place in the worksheet's view: its label and display position (0 first)."""

    def __init__(self, col_name=None, view_index: int = 0):
        self.col_name = col_name
        self.view_index = view_index

    def to_dict(self) -> dict:
        """The column's label and display position as a dict."""
        return {"col_name": self.col_name, "view_index": self.view_index}

    def __eq__(self, other):
        if not isinstance(other, ColViewStat):
            return NotImplemented
        return (self.col_name, self.view_index) == (other.col_name, other.view_index)

    __hash__ = None

    def __repr__(self):
        return f"ColViewStat(col_name={self.col_name!r}, view_index={self.view_index!r})"


def json_converter(value: Any):
    """What JSON cannot hold as it is: records as their field dictionaries, enumeration members as
    their values, NumPy values as Python ones, times as ISO text; anything else as its text."""
    from pydantic import BaseModel  # the connection records are pydantic models
    from pydantic_core import to_jsonable_python

    if isinstance(value, BaseModel):
        # A field pydantic cannot write (the frame of an in-memory connection) follows these same rules.
        return to_jsonable_python(value, fallback=json_converter)
    if isinstance(value, Enum):
        return value.value
    if isinstance(value, (_dt.datetime, _dt.date, _dt.time)):
        return value.isoformat()
    if isinstance(value, (set, frozenset)):
        return list(value)
    item = getattr(value, "tolist", None)  # NumPy scalars and arrays
    if callable(item):
        return item()
    if isinstance(value, Step):
        return vars(value)
    return str(value)


def _step_from_dict(step_dict: dict) -> Step:
    """A step read back from JSON with its parameter keys and connection record as they were saved."""
    stored_type = step_dict.get("step_type")
    if isinstance(stored_type, str) and stored_type.upper() == StepType.NODE_RUN_SQL.value:
        # Older files hold worker SQL steps, which no validation rule accepts; the worksheet manager
        # migrates them to RUN_SQL right after reading, so they are read as stored.
        step = Step()
        step.step_type = StepType.NODE_RUN_SQL
        step.step_params = step_dict.get("step_params") or {}
        step.run_on_node = step_dict.get("run_on_node")
    else:
        step = Step.create_from_dict(step_dict)
    params = {}
    for key, value in (step.step_params or {}).items():
        key = StepParam(key) if key in StepParam.__members__ else key
        if key == StepParam.CONN_CONF and isinstance(value, dict):
            value = ConnConfFactory.create_or_get(value)
        params[key] = value
    step.step_params = params
    return step


class Worksheet:
    """A worksheet: its frames, the steps applied, the column view, the activity log, the sampling
    settings and the flag observers read while the manager changes it."""

    json_converter = staticmethod(json_converter)

    def __init__(self):
        self.df = None
        self.original_df = None
        self.keep_original_df = True
        self.step_list: List[Step] = []
        self.col_view_stat_list: List[ColViewStat] = []
        self.activity_log_list: List[ActivityLog] = []
        self.sampling_settings = SamplingSettings()
        self.busy = False

    def load_df(self, df=None, load_step: Optional[Step] = None):
        """A freshly loaded frame: the current frame, with a copy kept as the original."""
        self.df = df
        self.original_df = None if df is None else df.copy()
        if load_step is not None:
            self.step_list.append(load_step)

    @property
    def load_step_conn_conf(self):
        """The connection of the first load step, or None."""
        for step in self.step_list:
            if step.step_type == StepType.LOAD:
                return (step.step_params or {}).get(StepParam.CONN_CONF)
        return None

    def get_activity_text(self) -> str:
        """The whole log, one entry a line: time, state and text, each written as stored."""
        return "\n".join(f"{e.created_at} {e.state.value} {e.message}" for e in self.activity_log_list)

    def get_trimmed_ws_for_json(self) -> dict:
        """The record without its frames, as json.dumps(..., default=json_converter) writes it."""
        return {
            "keep_original_df": self.keep_original_df,
            "sampling_settings": dict(vars(self.sampling_settings)),
            "step_list": [dict(vars(step)) for step in self.step_list],
            "col_view_stat_list": [stat.to_dict() for stat in self.col_view_stat_list],
            "activity_log_list": [entry.to_dict() for entry in self.activity_log_list],
        }

    @staticmethod
    def create_from_dict(ws_data_dict: dict) -> "Worksheet":
        """The worksheet a stored dict describes (its settings, steps, column view and activity log; no
        frames)."""
        ws = Worksheet()
        ws.keep_original_df = bool(ws_data_dict.get("keep_original_df", True))
        if ws_data_dict.get("sampling_settings") is not None:
            ws.sampling_settings = SamplingSettings.create_from_dict(ws_data_dict["sampling_settings"])
        ws.step_list = [_step_from_dict(step) for step in ws_data_dict.get("step_list") or []]
        ws.col_view_stat_list = [ColViewStat(**stat) for stat in ws_data_dict.get("col_view_stat_list") or []]
        ws.activity_log_list = [
            ActivityLog.create_from_dict(entry) for entry in ws_data_dict.get("activity_log_list") or []
        ]
        return ws

    def delete(self):
        """Lets go of the frames."""
        self.df = None
        self.original_df = None
