"""Quarn: AES-256 (IGE, CBC, CTR) and a TL schema compiler and serializer."""

# The one place the version is written; the build reads it from here.
__version__ = "0.1.0"

# Importing the package loads neither extension module: each is loaded when
# first imported, so a program that needs only one never pays for the other.
# The names are declared for type checkers, and `from Quarn import *` imports
# both. Type checkers take any name TYPE_CHECKING as true, so `typing` need
# not be imported to spell it.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from Quarn import qcipher as qcipher, tl as tl

__all__ = ["qcipher", "tl"]
