"""Prepares the orders in orders.csv (beside this script) on this machine, no region needed: load the file into
a worksheet, add a column from a formula, keep the rows a filter accepts, save the worksheet file and open it
again.

    .venv/bin/python examples/prepare_orders.py [worksheet file to write, default: a temporary folder's]
"""

import sys
import tempfile
from pathlib import Path

from norvanecore.api_base import LocalDatasetConnConf
from norvanecore.sheet_hub import WorksheetManager
from norvanecore.steps import Step, StepParam, StepType

ORDERS = Path(__file__).resolve().with_name("orders.csv")


def check(result, what):
    """The step's result record: its message when it failed."""
    if not result.success:
        sys.exit(f"{what} failed: {result.msg}")
    return result


def main(target: Path) -> None:
    sheet = WorksheetManager()
    check(sheet.load(LocalDatasetConnConf(file_path=str(ORDERS))), "Loading " + ORDERS.name)
    print(f"Loaded {len(sheet.ws.df)} orders from {ORDERS.name}")

    for result in sheet.run_step_list(
        [
            Step(
                StepType.RUN_FORMULA,
                {StepParam.NEW_COLUMN_NAME: "total", StepParam.FORMULA_EXPRESSION: "col[price] * col[qty]"},
            ),
            Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[total] > 10"}),
        ]
    ):
        print(check(result, "A step").msg)
    print(sheet.ws.df.to_string(index=False))

    check(sheet.save_ws_to_local_path(str(target)), "Saving the worksheet")
    reopened = WorksheetManager()
    check(reopened.load_ws(LocalDatasetConnConf(file_path=str(target))), "Opening the worksheet file")
    print(
        f"Saved and reopened {target}: steps {[str(s.step_type) for s in reopened.ws.step_list]}, "
        f"{len(reopened.ws.df)} rows"
    )


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(Path(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory() as folder:
            main(Path(folder) / "orders.nvx")
