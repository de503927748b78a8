"""The worksheet tests' shared helper modules (sheet_files here; the API hub's worker fixtures and the machine
builders of tests/transport) are imported as plain modules."""

import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "transport"))
sys.path.insert(0, here)
