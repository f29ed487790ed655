"""Puts a wheel together from an unpacked sdist and the two modules that a
CMake build (tools/cross-wheel.sh) made for another CPython or machine.

The wheel holds what the release wheel holds: the package folder of the
sdist (sources, stubs, py.typed), the modules under the target's names,
the sdist's PKG-INFO as METADATA, the licence, WHEEL and RECORD.

    python tools/pack-wheel.py --src DIR --modules DIR --tag cp314-cp314-linux_aarch64
                               --ext-suffix .cpython-314-aarch64-linux-gnu.so --outdir DIR
"""

import argparse
import base64
import hashlib
import pathlib
import re
import sys
import zipfile


def record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True, type=pathlib.Path)
    ap.add_argument("--modules", required=True, type=pathlib.Path)
    ap.add_argument("--tag", required=True)
    ap.add_argument("--ext-suffix", required=True)
    ap.add_argument("--outdir", required=True, type=pathlib.Path)
    args = ap.parse_args()

    pkg_info = (args.src / "PKG-INFO").read_text(encoding="utf-8")
    name = re.search(r"^Name: (.+)$", pkg_info, re.M).group(1).strip()
    version = re.search(r"^Version: (.+)$", pkg_info, re.M).group(1).strip()
    dist = f"{re.sub(r'[-_.]+', '_', name).lower()}-{version}"
    info = f"{dist}.dist-info"

    files = {}  # arcname -> bytes, in the order written
    package = args.src / "src" / "Quarn"
    for path in sorted(package.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".so":
            files[f"Quarn/{path.relative_to(package).as_posix()}"] = path.read_bytes()
    # Each extension module by its file name and its place in the package.
    for module, place in (("qcipher", "Quarn"), ("_tl", "Quarn/tl")):
        built = sorted(args.modules.glob(f"{module}.*so"))
        if len(built) != 1:
            sys.exit(f"pack-wheel: expected one {module} module in {args.modules}, found {built}")
        files[f"{place}/{module}{args.ext_suffix}"] = built[0].read_bytes()
    files[f"{info}/METADATA"] = pkg_info.encode()
    for licence in re.findall(r"^License-File: (.+)$", pkg_info, re.M):
        files[f"{info}/licenses/{licence.strip()}"] = (args.src / licence.strip()).read_bytes()
    files[f"{info}/WHEEL"] = (
        "Wheel-Version: 1.0\n"
        "Generator: quarn-pack-wheel\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {args.tag}\n"
    ).encode()
    record = [record_line(a, d) for a, d in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()

    args.outdir.mkdir(parents=True, exist_ok=True)
    out = args.outdir / f"{dist}-{args.tag}.whl"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for arcname, data in files.items():
            zi = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            zi.compress_type = zipfile.ZIP_DEFLATED
            # Modules executable, like pip leaves them; the rest plain files.
            mode = 0o755 if arcname.endswith(".so") else 0o644
            zi.external_attr = (0o100000 | mode) << 16
            z.writestr(zi, data)
    print(out)


if __name__ == "__main__":
    main()
