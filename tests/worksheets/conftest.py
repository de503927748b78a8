"""The worksheet tests' shared helper modules (sheet_files) are imported from this folder."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
