#!/usr/bin/env python3
"""Checks what Windows and a debugger read from a packaged client exe.

    check_pe.py EXE DEBUG_FILE VERSION

The PE header carries no link time; the exe holds no debug information, and
its debug link names DEBUG_FILE with that file's checksum; its resources hold
the version information for VERSION and the application manifest, read back
with the mingw-w64 windres; the DLLs it imports at start are all KnownDLLs. Prints one "ok:" or "FAILED:" line per check and
exits with status 1 if any failed.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

TRIPLE = "x86_64-w64-mingw32"
WIN10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
NS = {
    "v1": "urn:schemas-microsoft-com:asm.v1",
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on Windows 10
# and 11 (x86-64), and ntdll, which every process has before its imports.
# Windows maps these from System32 alone; any other DLL imported at start is
# looked for in the exe's folder first.
KNOWN_DLLS = {
    f"{name}.dll"
    for name in (
        "advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt "
        "normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32 "
        "ntdll"
    ).split()
}

failures = 0


def check(what, problem):
    """problem: None when the check holds, else what is wrong."""
    global failures
    if problem is None:
        print(f"ok: {what}")
    else:
        failures += 1
        print(f"FAILED: {what}: {problem}")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def link_time(exe):
    with open(exe, "rb") as f:
        head = f.read(4096)
    (pe,) = struct.unpack_from("<I", head, 0x3C)
    if head[pe : pe + 4] != b"PE\0\0":
        return "not a PE file"
    machine, _, stamp = struct.unpack_from("<HHI", head, pe + 4)
    if machine != 0x8664:
        return f"machine 0x{machine:04x}, not x86-64"
    return None if stamp == 0 else f"time stamp {stamp}"


def sections(path):
    return re.findall(r"^\s*\d+\s+(\S+)", run(f"{TRIPLE}-objdump", "-h", path), re.M)


def debug_link(exe, debug_file):
    names = sections(exe)
    if any(n.startswith(".debug") for n in names):
        return "debug sections left in the exe: " + " ".join(n for n in names if n.startswith(".debug"))
    if ".debug_info" not in sections(debug_file):
        return f"{debug_file} holds no .debug_info"
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "link")
        run(f"{TRIPLE}-objcopy", "--dump-section", f".gnu_debuglink={dump}", exe, os.path.join(tmp, "copy"))
        with open(dump, "rb") as f:
            link = f.read()
    # The file name, a NUL, padding to four bytes, then the CRC-32 of the file.
    name = link[: link.index(b"\0")].decode()
    (crc,) = struct.unpack_from("<I", link, (len(name) + 4) & ~3)
    with open(debug_file, "rb") as f:
        want = zlib.crc32(f.read())
    if name != os.path.basename(debug_file):
        return f"names {name!r}"
    return None if crc == want else f"CRC 0x{crc:08x}, the file's is 0x{want:08x}"


def start_imports(exe):
    """The DLLs of the import table; delay-loaded ones are in a table of their own."""
    text = run(f"{TRIPLE}-objdump", "-p", exe)
    imports = text.split("The Import Tables", 1)[1].split("Delay Import", 1)[0] if "The Import Tables" in text else ""
    return re.findall(r"^\s*DLL Name: (\S+)", imports, re.M)


def only_known_dlls(exe):
    dlls = start_imports(exe)
    if not dlls:
        return "no import table found"
    others = sorted(d for d in dlls if d.lower() not in KNOWN_DLLS)
    return None if not others else f"imports {', '.join(others)} at start, which are not KnownDLLs"


def resource_blocks(exe):
    """windres's rc text of the exe, split into (type, name, body) blocks."""
    out = subprocess.run([f"{TRIPLE}-windres", "-i", exe, "-O", "rc"], capture_output=True, text=True)
    text = out.stdout if out.returncode == 0 else ""  # it fails on an exe without resources
    return re.findall(r"/\* Type: (\S+)\s+Name: (\S+)\.\s*\*/(.*?)(?=/\* Type:|\Z)", text, re.S)


def version_info(blocks, exe, version):
    body = next((b for t, n, b in blocks if t == "version" and n == "1"), None)
    if body is None:
        return "no version resource 1"
    numbers = ", ".join(version.split(".") + ["0"])
    for field in ("FILEVERSION", "PRODUCTVERSION"):
        if not re.search(rf"^\s*{field} {numbers}$", body, re.M):
            return f"{field} is not {numbers}"
    values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', body))
    want = {"FileVersion": version, "ProductVersion": version, "OriginalFilename": os.path.basename(exe)}
    wrong = {k: values.get(k) for k, v in want.items() if values.get(k) != v}
    wrong.update({k: None for k in ("CompanyName", "FileDescription", "LegalCopyright", "ProductName") if not values.get(k)})
    return None if not wrong else f"wrong or missing values {wrong}"


def unquote(body):
    """The text of windres's quoted lines: "" is a quote, C escapes as in C."""
    parts = re.findall(r'^\s*"((?:[^"]|"")*)"\s*$', body, re.M)
    raw = "".join(parts).replace('""', '"')
    return re.sub(
        r"\\([0-7]{1,3}|.)",
        lambda m: chr(int(m[1], 8)) if m[1][0].isdigit() else {"n": "\n", "r": "\r", "t": "\t"}.get(m[1], m[1]),
        raw,
    )


def manifest(blocks):
    # Windows reads an exe's manifest from resource 1 of type 24.
    body = next((b for t, n, b in blocks if t == "24" and n == "1"), None)
    if body is None:
        return "no manifest (type 24, name 1)"
    try:
        root = ET.fromstring(unquote(body).encode("latin-1"))
    except ET.ParseError as e:
        return f"not well-formed XML ({e}): Windows would refuse to start the exe"
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", NS)
    if level is None or level.get("level") != "asInvoker":
        return "no requestedExecutionLevel asInvoker"
    ids = {e.get("Id") for e in root.findall("compat:compatibility/compat:application/compat:supportedOS", NS)}
    if WIN10_AND_11 not in ids:
        return f"supportedOS lacks Windows 10/11 ({sorted(ids)})"
    # In another namespace, or in other letters, Windows ignores it without a word.
    page = root.find("v3:application/v3:windowsSettings/ws2019:activeCodePage", NS)
    if page is None or page.text != "UTF-8":
        return "no activeCodePage UTF-8 in the 2019 WindowsSettings namespace"
    return None


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    exe, debug_file, version = sys.argv[1:]
    check("the PE header carries no link time", link_time(exe))
    check("no debug information in the exe; its debug link names the debug file", debug_link(exe, debug_file))
    blocks = resource_blocks(exe)
    check(f"version resource {version}", version_info(blocks, exe, version))
    check("manifest: asInvoker, Windows 10 and 11, UTF-8 code page", manifest(blocks))
    check("only KnownDLLs imported at start", only_known_dlls(exe))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
