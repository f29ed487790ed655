"""Shared pieces of the fuzz targets: the schema they use, the exception
classes that count as a proper refusal, and a runner that turns anything
else into a crash that libFuzzer records as an artifact.

A crash of the process (a sanitizer report) is a finding by itself; an
exception whose class is not in the target's allowed set is one too.
"""

import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
RICH_SCHEMA_PATH = os.path.join(HERE, "schema_rich.json")
# A schema for the standard wire profile (TLParser(..., standard=True)):
# boxed Bool, signed long, int128/int256, nested and bare vectors, bare
# objects, flags words of any name, a generic query.
STANDARD_SCHEMA_PATH = os.path.join(HERE, "schema_standard.json")

# Conversion hooks of values given to pack may warn (an __int__ returning a
# strict int subclass); warnings are not findings.
warnings.simplefilter("ignore")


def rich_schema_text():
    with open(RICH_SCHEMA_PATH, encoding="utf-8") as f:
        return f.read()


def standard_schema_text():
    with open(STANDARD_SCHEMA_PATH, encoding="utf-8") as f:
        return f.read()


class HookError(Exception):
    """Raised on purpose by caller-supplied code (conversion hooks,
    iterators, item access) that the fuzzers hand to pack; it must come
    back out of pack unchanged."""


class UnexpectedException(AssertionError):
    pass


def check(allowed, fn, *args, **kwargs):
    """Calls fn; returns (True, result) or (False, exception) when it raised
    one of the allowed classes. Any other exception is a finding."""
    try:
        return True, fn(*args, **kwargs)
    except allowed as exc:
        return False, exc
    except BaseException as exc:  # noqa: BLE001 - anything else is the finding
        raise UnexpectedException(
            f"{getattr(fn, '__qualname__', fn)} raised {type(exc).__name__}: {exc!r}"
        ) from exc


# The most objects a decoded message makes per 4 bytes of it, on the fuzz
# schemas: an object of absent optional fields makes its dict and a value
# per field from its id and flags word. A decode that makes more is a
# finding: output must stay linear in the input.
OBJECTS_PER_WORD = 32


def objects_made(value):
    """The objects a decoded value is made of: every dict, list and leaf,
    shared ones counted each time they appear."""
    count, stack = 0, [value]
    while stack:
        v = stack.pop()
        count += 1
        if type(v) is dict:
            stack.extend(v.values())
        elif type(v) is list:
            stack.extend(v)
    return count


def check_bounded(value, nbytes):
    made = objects_made(value)
    assert made <= OBJECTS_PER_WORD * (nbytes // 4 + 1), (made, nbytes)


def check_prefixes(parser, message, type_=None, limit=64):
    """Every proper prefix of a valid message (up to `limit` of them, spread
    over it) ends in the parse error: a cut is never reported as content."""
    step = max(1, len(message) // limit)
    for cut in range(0, len(message), step):
        try:
            parser.unpack_from(message[:cut], type=type_)
        except RuntimeError as e:
            assert str(e).startswith("Parse error at position "), (message.hex(), cut, e)
        else:
            raise AssertionError(f"prefix {cut} of {message.hex()} decoded")


def tl_available():
    try:
        import Quarn.tl  # noqa: F401
    except ImportError:
        return False
    return True


def main(test_one_input):
    import atheris

    # Python-level coverage of the whole harness (value generators included),
    # not only of the entry function.
    caller = sys.modules.get("__main__")
    for name in dir(caller):
        fn = getattr(caller, name)
        if callable(fn) and getattr(fn, "__module__", None) == "__main__" and hasattr(fn, "__code__"):
            setattr(caller, name, atheris.instrument_func(fn))
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
