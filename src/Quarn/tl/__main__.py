"""``python -m Quarn.tl``: see ``python -m Quarn.tl --help``."""

from Quarn.tl._cli import run

if __name__ == "__main__":
    run()
