"""Stand-in for the platform's ``conf_model`` module.

Holds only what the compiled modules of this package call: the saved
connection configurations and their stored text form.
"""

from __future__ import annotations

import base64
from typing import Any, List, Optional

from pydantic import BaseModel, ConfigDict


def _masked_repr_args(record):
    # The package's one rule for what a record's text forms show (util.SecretText), imported when a record is
    # shown, so importing this module loads nothing more.
    from norvanecore.util import SecretText

    return SecretText.record_repr_args(record)


# Each record builds its validator and serialiser at its first use (defer_build, which the kinds inherit), so
# importing the package builds none of them; the classes themselves exist at import, as the compiled modules
# import them by name and subclass them.
class PresetConnectionConfiguration(BaseModel):
    """One saved connection; its text forms show "***" for the secrets of its configuration, and a refused
    value is kept out of a validation error's text."""

    model_config = ConfigDict(defer_build=True, hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    uuid: Optional[str] = None
    conn_conf: Any = None
    key: Optional[str] = None
    cloud: Optional[str] = None
    region_name: Optional[str] = None
    can_write: Optional[bool] = None
    owner_email: Optional[str] = None


class PresetConnectionConfigurations(BaseModel):
    """The saved connections, stored in the settings file as one base64 text."""

    model_config = ConfigDict(defer_build=True, hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    preset_conn_conf_list: List[PresetConnectionConfiguration] = []

    def to_base64_str(self) -> str:
        """The records' JSON text in base64, as the settings file keeps them."""
        return base64.b64encode(self.model_dump_json().encode("utf-8")).decode("ascii")

    @classmethod
    def from_base64_str(cls, text: str) -> "PresetConnectionConfigurations":
        """The records a text of to_base64_str holds; binascii.Error or a validation error for any other."""
        return cls.model_validate_json(base64.b64decode(text.encode("ascii"), validate=True))
