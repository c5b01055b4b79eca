#!/usr/bin/env python3
"""Unpacks the release zip and checks what an integrator gets.

    check_release.py --zip ZIP --version X.Y.Z --objdump OBJDUMP
                     --cmake CMAKE --dll-check check_dll.cmake

Checks: the zip's name and its one top folder carry the version; it holds
exactly the expected files; the stand-in BELTOR.dll sits in tools/ only;
VEZIVADU.dll has no debug sections, still passes the export and import
check, and its version resource says the project's version; the console
needs no runtime library that is not in the zip; CHANGELOG.md has an entry
for the version. Prints one PASS or FAIL line per check.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

# Libraries every 32-bit Windows has; anything else must come in the zip.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll"}

failures = []


def report(ok, text):
    print(("PASS: " if ok else "FAIL: ") + text)
    if not ok:
        failures.append(text)


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"check_release: {' '.join(command)} failed:\n{done.stderr}")
    return done.stdout


def section_names(objdump, path):
    # Lines like "  3 .eh_frame     00001144  ..." list the sections.
    text = run([objdump, "-h", path])
    return re.findall(r"^\s+\d+\s+(\S+)\s", text, re.MULTILINE)


def imported_dlls(objdump, path):
    text = run([objdump, "-p", path])
    return [name.strip() for name in re.findall(r"DLL Name: (\S+)", text)]


def utf16_string_value(data, key):
    """Value of one String entry of the version resource's StringFileInfo.

    Each entry: wLength, wValueLength (in characters), wType, the key in
    UTF-16 with its NUL, padding to 32 bits, then the value with its NUL.
    """
    needle = (key + "\0").encode("utf-16-le")
    at = data.find(needle)
    if at < 6:
        return None
    start = at - 6
    _length, value_chars, _type = struct.unpack_from("<HHH", data, start)
    value_at = at + len(needle)
    value_at += (4 - (value_at - start) % 4) % 4
    raw = data[value_at : value_at + 2 * value_chars]
    return raw.decode("utf-16-le").rstrip("\0")


def fixed_file_version(data):
    """FILEVERSION and PRODUCTVERSION of the VS_FIXEDFILEINFO, as tuples."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None, None
    _sig, _struct, fms, fls, pms, pls = struct.unpack_from("<6I", data, at)

    def split(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    return split(fms, fls), split(pms, pls)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zip", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--dll-check", required=True)
    args = parser.parse_args()

    top = f"vezivadu-{args.version}-win32"
    report(os.path.basename(args.zip) == top + ".zip", f"the zip is named {top}.zip")

    expected = {
        f"{top}/VEZIVADU.dll",
        f"{top}/README.md",
        f"{top}/INTEGRATION.md",
        f"{top}/CHANGELOG.md",
        f"{top}/tools/vezivadu-console.exe",
        f"{top}/tools/BELTOR.dll",
    }
    with zipfile.ZipFile(args.zip) as archive:
        files = {name for name in archive.namelist() if not name.endswith("/")}
        tops = sorted({name.split("/")[0] for name in files})
        report(tops == [top], f"everything is in one folder {top}/ (found {', '.join(tops)})")
        if len(tops) != 1:
            return finish()
        with tempfile.TemporaryDirectory() as work:
            archive.extractall(work)
            expected = {name.replace(top, tops[0], 1) for name in expected}
            check_unpacked(args, os.path.join(work, tops[0]), files, expected, tops[0])
    return finish()


def finish():
    if failures:
        print(f"check_release: {len(failures)} check(s) failed")
        return 1
    print("check_release: the release zip is complete")
    return 0


def check_unpacked(args, root, files, expected, top):
    report(files == expected,
           "the zip holds exactly " + ", ".join(sorted(n[len(top) + 1 :] for n in expected))
           + (f" (found {', '.join(sorted(files))})" if files != expected else ""))
    beltors = sorted(n for n in files if n.lower().endswith("/beltor.dll"))
    report(beltors == [f"{top}/tools/BELTOR.dll"],
           "the stand-in BELTOR.dll is in tools/ only, never beside VEZIVADU.dll")

    dll = os.path.join(root, "VEZIVADU.dll")
    if not os.path.isfile(dll):
        report(False, "VEZIVADU.dll is in the zip")
        return
    debug = [s for s in section_names(args.objdump, dll) if s.startswith((".debug", ".stab"))]
    report(not debug, "VEZIVADU.dll has no debug sections"
           + (f" (found {' '.join(debug)})" if debug else ""))

    check = subprocess.run(
        [args.cmake, f"-DOBJDUMP={args.objdump}", f"-DDLL={dll}", "-P", args.dll_check],
        capture_output=True, text=True)
    report(check.returncode == 0,
           "the packed VEZIVADU.dll exports VpiMain at ordinal 1 and imports only "
           "KERNEL32.dll, msvcrt.dll and BELTOR.dll")
    if check.returncode != 0:
        print(check.stdout + check.stderr)

    with open(dll, "rb") as f:
        data = f.read()
    four_part = args.version + ".0"
    numbers = tuple(int(n) for n in four_part.split("."))
    file_version, product_version = fixed_file_version(data)
    report(file_version == numbers and product_version == numbers,
           f"the fixed version info says {four_part} (found {file_version}, {product_version})")
    for key in ("FileVersion", "ProductVersion"):
        value = utf16_string_value(data, key)
        report(value == four_part, f"the version resource's {key} is {four_part} (found {value})")
    description = utf16_string_value(data, "FileDescription")
    report(description == "VEZIVADU Radiv Azevur ERAVU Dynamic Link Library",
           f"the version resource's FileDescription (found {description})")

    tools = os.path.join(root, "tools")
    shipped = {name.lower() for name in os.listdir(tools)}
    console = os.path.join(tools, "vezivadu-console.exe")
    missing = [name for name in imported_dlls(args.objdump, console)
               if name.lower() not in SYSTEM_DLLS and name.lower() not in shipped]
    report(not missing, "the console needs only system DLLs and the BELTOR.dll beside it"
           + (f" (also needs {' '.join(missing)})" if missing else ""))

    with open(os.path.join(root, "CHANGELOG.md"), encoding="utf-8") as f:
        changelog = f.read()
    report(re.search(rf"^## {re.escape(args.version)}\b", changelog, re.MULTILINE) is not None,
           f"CHANGELOG.md has an entry '## {args.version}'")


if __name__ == "__main__":
    sys.exit(main())
