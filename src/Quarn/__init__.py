"""Quarn: AES-256 (IGE, CBC, CTR) and a TL schema compiler and serializer."""

from typing import TYPE_CHECKING

# The one place the version is written; the build reads it from here.
__version__ = "0.1.0"

# Importing the package loads neither extension module: each is loaded when
# first imported, so a program that needs only one never pays for the other.
# The names are declared for type checkers, and `from Quarn import *` imports
# both.
if TYPE_CHECKING:
    from Quarn import qcipher as qcipher, tl as tl

__all__ = ["qcipher", "tl"]
