import os
import sys

# The package lives under src/: make it importable for `python3 -m unittest`.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src"))
