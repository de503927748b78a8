"""Optional libraries: a call that needs one the install lacks fails with an ImportError naming the
`pip install norvanecore[<extra>]` that installs it; every optional library the modules import belongs to an
extra of the package (or is a worker-side library no extra installs)."""

import re
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LAYERS = ["support", "foundation", "preparation", "cloud", "transport", "platform", "worksheets", "regions", "features"]

# The modules each extra's distributions provide, as the modules import them.
EXTRA_MODULES = {
    # pyarrow comes with dask[dataframe]; the Arrow-backed text columns pyarrow itself makes are read with it too.
    "dask": ["dask", "distributed", "pyarrow"],
    "spark": ["pyspark", "py4j"],
    "sql": ["duckdb"],
    "aws": ["boto3", "botocore"],
    "notebook": ["IPython"],
    "apps": ["streamlit"],
    "tracking": ["mlflow"],
}
# What the core dependencies provide, by import name.
CORE_MODULES = {
    "certifi",
    "chardet",
    "cryptography",
    "dateutil",
    "httpx",
    "jwt",
    "lz4",
    "numpy",
    "openpyxl",
    "packaging",
    "pandas",
    "pydantic",
    "requests",
    "websocket",
}
# Libraries that only a worker's image has (GPU frames, the workflow scheduler, the profiling report): no
# extra installs them on a user's machine.
WORKER_SIDE = {"airflow", "cudf", "cupy", "dask_cuda", "dask_cudf", "ydata_profiling"}

SQL_STEP = """
import base64
import pandas as pd
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC
sql = base64.b64encode(b"select * from t").decode()
WrangleC().run_step(pd.DataFrame({"a": [1]}), Step(StepType.RUN_SQL, {StepParam.CODE_BLOCK: sql,
                                                                       StepParam.TABLE_NAME: "t"}))
"""

# One call per extra that reaches the library it needs.
SITES = [
    ("dask", "from norvanecore.engine_assist import DaskHelper\nDaskHelper.get_or_create_session()"),
    ("spark", "from norvanecore.engine_assist import SparkHelper\nSparkHelper.get_or_create_session()"),
    ("sql", SQL_STEP),
    (
        "aws",
        "from norvanecore.cloud_spec import AWSCloudAuth\nAWSCloudAuth(aws_profile='p')._populate_keys_from_profile()",
    ),
    ("apps", "from norvanecore.app_assist import StHelper\nStHelper.user_is_admin()"),
    (
        "tracking",
        "import pandas as pd\nfrom norvanecore.model_assist import models\n"
        "models.get_mlflow_data_type(pd.DataFrame({'a': [1]}), 'a')",
    ),
]

CHILD = """
import sys
for name in {blocked!r}:
    sys.modules[name] = None
try:
{call}
except ImportError as e:
    print(type(e).__name__, repr(e.name), e, sep="\\n")
    print(type(e.__cause__).__name__)
else:
    print("no error")
"""


@pytest.mark.parametrize("extra, call", SITES, ids=[s[0] for s in SITES])
def test_a_call_without_its_extra_names_the_install_that_fixes_it(run_python, extra, call):
    blocked = EXTRA_MODULES[extra]
    body = "\n".join("    " + line for line in call.strip().splitlines())
    run = run_python(CHILD.format(blocked=blocked, call=body))
    run.check()
    kind, name, message, cause = run.stdout.splitlines()[-4:]
    assert kind == "ModuleNotFoundError" and eval(name).partition(".")[0] in blocked
    assert message.endswith(f"; this call needs the optional '{extra}' dependencies: pip install norvanecore[{extra}]")
    assert cause == "ModuleNotFoundError"


def _imported_top_modules() -> set[str]:
    found = set()
    for layer in LAYERS:
        for source in (ROOT / layer).rglob("*.[ch]pp"):
            found |= set(re.findall(r'import_(?:attr|module)\("([A-Za-z_]\w*)', source.read_text()))
    return found - set(sys.stdlib_module_names) - {"norvanecore"}


def test_every_optional_library_the_modules_import_has_its_extra():
    imported = _imported_top_modules()
    optional = {m for modules in EXTRA_MODULES.values() for m in modules}
    assert {"pandas", "dask", "boto3", "mlflow"} <= imported  # the scan sees the imports
    assert imported - CORE_MODULES - WORKER_SIDE - optional == set()
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    assert set(EXTRA_MODULES) <= set(declared)
    assert declared["all"] == [f"norvanecore[{','.join(EXTRA_MODULES)}]"]
    # The extras' libraries are no core dependency.
    core = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"]
    heavy = {"dask", "pyspark", "duckdb", "boto3", "ipython", "streamlit", "mlflow", "mlflow-skinny"}
    assert [r for r in core if re.match(r"[A-Za-z0-9_.-]+", r).group(0).lower() in heavy] == []
