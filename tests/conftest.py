import pathlib
import sys

# The helper modules next to the tests (qcengine, aes_reference, qctest) are
# plain imports, for the tests and for the fresh interpreters some start.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
