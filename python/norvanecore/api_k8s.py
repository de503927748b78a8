"""Stand-in for the platform's ``api_k8s`` module.

Holds only what the compiled modules of this package call: the Kubernetes
region login record ``K8sConfig`` (with the identity texts the region records
hash and its password, encrypted for the settings file), the console's token reply ``K8sAuthToken``, the cluster's names
``K8sClusterDefinition``, the region's external services
(``ExternalServiceType``, ``ExternalService`` and its three kinds), the
records of the console's model and app registry (prefixes, models, apps, their
versions and deployment settings) and the version records of the app and model
hosts (``AppVersionInfo``, ``ModelVersionInfo``).
"""

from __future__ import annotations

import enum
import hashlib
from typing import Any, List, Optional
from urllib.parse import urlparse

from pydantic import BaseModel, ConfigDict, Field, model_validator


def _masked_repr_args(record):
    # The package's one rule for what a record's text forms show (util.SecretText), imported when a record is
    # shown, so importing this module loads nothing more.
    from norvanecore.util import SecretText

    return SecretText.record_repr_args(record)


# Each record builds its validator and serialiser at its first use (defer_build, which the kinds inherit), so
# importing the package builds none of them; the classes themselves exist at import, as the compiled modules
# import them by name and subclass them.
class K8sConfig(BaseModel):
    """One Kubernetes region login, kept in the settings file through its dictionary form. Its text forms show
    "***" for the tokens, and a refused value is kept out of a validation error's text (the input holds them)."""

    model_config = ConfigDict(defer_build=True, hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    host_url: Optional[str] = None
    email: Optional[str] = None
    username: Optional[str] = None
    refresh_token: Optional[str] = None
    access_token: Optional[str] = None
    region_name: Optional[str] = None
    cluster_name: Optional[str] = None
    # The password in memory only: kept out of repr and of the settings dictionary. The settings file
    # holds it encrypted (`encrypted_password`), the key lies in a file of its own.
    password_in_plain_text: Optional[str] = Field(default=None, repr=False, exclude=True)
    encrypted_password: Optional[str] = Field(default=None, repr=False)
    ssl: Optional[bool] = None

    @model_validator(mode="after")
    def _fill_derived(self):
        if self.ssl is None and self.host_url:
            self.ssl = urlparse(self.host_url).scheme.lower() == "https"
        if self.encrypted_password and self.password_in_plain_text is None:
            self.password_in_plain_text = _decrypt_password(self.encrypted_password, self.key)
        return self

    @property
    def host_dns(self) -> Optional[str]:
        """The console URL without its schemes: every "https://" removed, then every "http://" (a port stays)."""
        if self.host_url is None:
            return None
        return str(self.host_url).replace("https://", "").replace("http://", "")

    @property
    def key(self) -> str:
        """The region key: user name, "@" and the console's host DNS name."""
        return f"{self.username}@{self.host_dns}"

    @property
    def hash_text(self) -> str:
        """The text that identifies the region: its key, cluster and region names."""
        return f"{self.key}-{self.cluster_name}-{self.region_name}"

    @property
    def hash_key(self) -> str:
        """The MD5 digest of `hash_text`'s UTF-8 text, as 32 lower-case hexadecimal digits."""
        return hashlib.md5(self.hash_text.encode("utf-8")).hexdigest()

    def set_password(self, password: Optional[str]) -> None:
        """Keeps the password with the record: in memory as given, for the settings file encrypted with the
        key of the settings folder's key file (made owner-only on first use). None forgets it."""
        if password is None:
            self.password_in_plain_text = self.encrypted_password = None
            return
        if not isinstance(password, str):
            raise TypeError(f"password must be a str, not {type(password).__name__}")
        self.encrypted_password = _password_cipher(create=True).encrypt(_password_bytes(password)).decode("ascii")
        self.password_in_plain_text = password

    def to_dict(self) -> dict:
        """The fields that have a value, as texts (the settings store holds texts only)."""
        return {name: str(value) for name, value in self.model_dump().items() if value is not None}

    @classmethod
    def from_dict(cls, d: dict) -> "K8sConfig":
        """The record a dict of to_dict describes (its known fields; a plain-text password is never read)."""
        return cls(**{name: d[name] for name in cls.model_fields if name in d and name != "password_in_plain_text"})


def _password_bytes(password: str) -> bytes:
    # str's own encoding (a subclass cannot change what is stored); lone surrogates kept, so every text returns.
    return str.encode(password, "utf-8", "surrogatepass")


# Name of the key file in the settings folder; the settings file never holds the key.
PASSWORD_KEY_FILE_NAME = "k8s_password.key"


def _password_key_path(create_folder: bool = False) -> str:
    import os

    from norvanecore.core_settings import core_settings_glbl

    folder = os.fspath(core_settings_glbl.get_config_dir())
    if create_folder and not os.path.isdir(folder):
        # The folder alone, owner-only as the settings make it: keeping a password writes no settings file.
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(folder, 0o700)
    return os.path.join(folder, PASSWORD_KEY_FILE_NAME)


def _password_cipher(create: bool):
    """The cipher of the settings folder's key file; None when there is no key file and `create` is false.
    A new key file is created exclusively with owner-only permissions, so no other user ever reads it."""
    import os

    from cryptography.fernet import Fernet

    path = _password_key_path(create_folder=create)
    try:
        return _read_cipher(path)
    except FileNotFoundError:
        if not create:
            return None
    import tempfile

    key = Fernet.generate_key()
    # Written whole under a temporary name (mkstemp makes it owner-only), then linked into place, so a reader
    # never sees a half-written key and a key file made meanwhile by another process wins.
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".k8s_password.")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(key)
        os.chmod(temporary, 0o600)
        try:
            os.link(temporary, path)
        except FileExistsError:
            return _read_cipher(path)
    finally:
        os.unlink(temporary)
    return Fernet(key)


def _read_cipher(path: str):
    from cryptography.fernet import Fernet

    with open(path, "rb") as f:
        data = f.read().strip()
    try:
        return Fernet(data)
    except ValueError:
        # Named, so the user knows which file to mend; it is never replaced, as the passwords it keeps would go.
        raise ValueError(f"The password key file {path} is damaged") from None


def _decrypt_password(token: str, owner: str) -> Optional[str]:
    """The clear text of a stored password; None, with a warning naming the record, when the key file is
    missing, unreadable, damaged or does not open it. The encrypted value stays with the record either way."""
    import logging

    from cryptography.fernet import InvalidToken

    try:
        cipher = _password_cipher(create=False)
        if cipher is not None:
            return cipher.decrypt(str(token).encode("ascii")).decode("utf-8", "surrogatepass")
        reason = "there is no key file"
    except (InvalidToken, ValueError, UnicodeError):  # another or a damaged key, a damaged value
        reason = "the key file is damaged or does not open it"
    except OSError as e:  # a key file that cannot be read
        reason = f"the key file cannot be read ({type(e).__name__})"
    logging.getLogger(__name__).warning("Could not decrypt the stored password of %s: %s", owner, reason)
    return None


class K8sAuthToken(BaseModel):
    """The tokens a console login returns; the tokens are kept out of the record's repr, and a
    value refused by validation is kept out of the error's message."""

    model_config = ConfigDict(defer_build=True, hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    refresh_token: Optional[str] = Field(default=None, repr=False)
    access_token: Optional[str] = Field(default=None, repr=False)
    username: Optional[str] = None


class K8sClusterDefinition(BaseModel):
    """The cluster's own names, as the console reports them."""

    model_config = ConfigDict(defer_build=True)

    name: Optional[str] = None
    region_name: Optional[str] = None


class ExternalServiceType(str, enum.Enum):
    """The kinds of external service a region offers: Airflow workflows, MLflow tracking, Grafana."""

    AIRFLOW = "AIRFLOW"
    MLFLOW = "MLFLOW"
    GRAFANA = "GRAFANA"

    @classmethod
    def from_value(cls, value: str) -> "ExternalServiceType":
        """The member for the console's type text, in any letter case; ValueError for a text that names none."""
        for member in cls:
            if member.value.upper() == str(value).upper():
                return member
        raise ValueError(f"{value} is not a valid {cls.__name__}")


class ExternalService(BaseModel):
    """A service of a region besides its workers; each kind carries its own `service_type`. Its `configuration`
    may hold the service's secrets: shown as "***", and kept out of a validation error's text."""

    model_config = ConfigDict(defer_build=True, hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args

    key: str
    name: str
    url: Optional[Any] = None
    oauth_key: Optional[Any] = None
    db_key: Optional[Any] = None
    obj_key: Optional[Any] = None
    git_key: Optional[Any] = None
    configuration: Optional[Any] = None
    service_type: Optional[ExternalServiceType] = None


class WorkflowService(ExternalService):
    service_type: ExternalServiceType = ExternalServiceType.AIRFLOW


class ExperimentService(ExternalService):
    service_type: ExternalServiceType = ExternalServiceType.MLFLOW


class ObservabilityService(ExternalService):
    service_type: ExternalServiceType = ExternalServiceType.GRAFANA


# --- the model and app registry ------------------------------------------------------------------------------
# Built by the gateway's converters, by keyword only; every keyword is required and no other is taken, so a
# converter that forgets or misnames one fails at once.


class _RegistryRecord(BaseModel):
    model_config = ConfigDict(defer_build=True, extra="forbid", protected_namespaces=(), hide_input_in_errors=True)
    __repr_args__ = _masked_repr_args


class ModelPrefix(_RegistryRecord):
    """A model prefix of the region's registry (the namespace models are registered under): key and prefix."""

    key: str
    prefix: str


class AppPrefix(_RegistryRecord):
    """An app prefix of the region's registry (the namespace apps are registered under), with how it is shown."""

    key: str
    prefix: str
    visible_name: Any
    description: Any
    icon: Any
    sort_order: Optional[int]
    has_extra_conf: bool
    has_extra_secret: bool


class ModelDeployment(_RegistryRecord):
    """A model deployment of the region: the worker type, scaling, start-up script and image models run on."""

    key: str
    name: str
    worker_type: str
    scaling: str
    startup_script: bool
    custom_image: str


class AppDeploymentSetting(_RegistryRecord):
    """An app deployment setting of the region: the worker type, scaling, start-up script and image apps
    run on."""

    key: str
    name: str
    worker_type: str
    scaling: str
    startup_script: bool
    custom_image: str


class ModelMetaVersion(_RegistryRecord):
    """A registered version of a model, with the deployment it runs on."""

    version_id: int
    version: str
    model_deployment: ModelDeployment
    stage: Optional[str]

    @property
    def id(self) -> int:
        """The version's id (`version_id`)."""
        return self.version_id


class AppMetaVersion(_RegistryRecord):
    """A registered version of an app, with the deployment setting it runs on."""

    version_id: int
    version: str
    app_deployment_setting: AppDeploymentSetting
    stage: Optional[str]

    @property
    def id(self) -> int:
        """The version's id (`version_id`)."""
        return self.version_id


class ModelMeta(_RegistryRecord):
    """A model of the region's registry: id, name, prefix and its versions."""

    model_id: int
    name: str
    model_prefix: ModelPrefix
    model_versions: List[ModelMetaVersion]


class AppMeta(_RegistryRecord):
    """An app of the region's registry: id, name, prefix, its versions and how it is shown."""

    app_id: int
    name: str
    app_prefix: AppPrefix
    app_versions: List[AppMetaVersion]
    visible_name: Any
    description: Any
    owner_email: Any
    icon: Any
    sort_order: Optional[int]
    has_extra_conf: bool
    has_extra_secret: bool


# --- the version served by an app or model host ---------------------------------------------------------------


class _VersionInfo(BaseModel):
    """One version of an app or a model: its text and the path segment under which its host serves it."""

    model_config = ConfigDict(defer_build=True)

    version: Optional[str] = None
    version_tag: Optional[str] = None

    @classmethod
    def create_from_version(cls, version):
        """The record of a version text; the tag is "v" and the text (a value that is not a text fails)."""
        return cls(version=version, version_tag="v" + version)


class AppVersionInfo(_VersionInfo):
    pass


class ModelVersionInfo(_VersionInfo):
    pass
