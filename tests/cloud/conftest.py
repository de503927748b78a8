import os
import sys

# The shared shape checker (shapes.py) is imported by the cloud tests as a plain module.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
