"""Stand-in for the platform's ``api_def`` module.

Holds only the model configuration record that the compiled modules of this
package use.
"""
from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict


class ModelConfig(BaseModel):
    """A model configuration, kept as given."""

    model_config = ConfigDict(extra="allow")

    @classmethod
    def load(cls, value: Any) -> "ModelConfig":
        """The record for a dictionary or its JSON text; a record is returned as it is."""
        if isinstance(value, cls):
            return value
        if isinstance(value, (str, bytes, bytearray)):
            return cls.model_validate_json(value)
        return cls.model_validate(value)
