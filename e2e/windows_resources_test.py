#!/usr/bin/env python3
"""Checks what Windows reads of the Windows programs before they run: the
version resource that Explorer's Properties show, and the manifest.

Usage: windows_resources_test.py WINDRES VERSION LICENSE PROGRAM.EXE...
       [unittest options]

WINDRES reads the resources back out of each program (as rc text), so the
check sees what was linked in, and what strip left of it in the zip.
"""

import os
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

WINDRES = ""
VERSION = ""
LICENSE = ""
PROGRAMS = []

# The systems the programs are made for, by the ids their manifests give.
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"


def rc_string(literal):
    """Returns the text of an rc string literal as windres writes it."""
    return (literal[1:-1].replace('""', '"').encode()
            .decode("unicode_escape"))


def resources(program):
    """Returns (the VERSIONINFO statement's lines, its string values, the
    manifest's text) of `program`."""
    rc = subprocess.run([WINDRES, "-i", program, "-O", "rc"], check=True,
                        stdout=subprocess.PIPE, text=True, timeout=60).stdout
    version = re.search(r"^1 VERSIONINFO\n(.*?)^END$", rc, re.M | re.S)
    manifest = re.search(r"^1 24 .*?\nBEGIN\n(.*?)^END$", rc, re.M | re.S)
    if not version or not manifest:
        raise AssertionError(f"{program}: no version resource or manifest "
                             f"(1 24) among\n{rc}")
    values = dict(
        (rc_string(key), rc_string(value)) for key, value in re.findall(
            r'^ *VALUE ("[^"]*"), ("(?:[^"]|"")*")$', version.group(1), re.M))
    text = "".join(rc_string(line.strip())
                   for line in manifest.group(1).splitlines())
    return version.group(1), values, text


def copyright_line():
    with open(LICENSE, encoding="utf-8") as f:
        return next(line.strip() for line in f if line.startswith("Copyright"))


class ResourcesTest(unittest.TestCase):
    def test_version_resource_names_the_file_its_version_and_holder(self):
        numbers = ", ".join(VERSION.split(".") + ["0"])
        legal = copyright_line()
        for program in PROGRAMS:
            name = os.path.basename(program)
            with self.subTest(name):
                statement, values, _ = resources(program)
                self.assertIn(f" FILEVERSION {numbers}\n", statement)
                self.assertIn(f" PRODUCTVERSION {numbers}\n", statement)
                description = values.pop("FileDescription", "")
                self.assertTrue(description, values)
                self.assertEqual(values, {
                    "CompanyName": legal.split(maxsplit=3)[3],
                    "FileVersion": VERSION,
                    "InternalName": os.path.splitext(name)[0],
                    "LegalCopyright": legal,
                    "OriginalFilename": name,
                    "ProductName": "daychart",
                    "ProductVersion": VERSION,
                })
                self.assertIn('VALUE "Translation", 0x409, 1200', statement)

    def test_manifest_runs_as_invoker_on_every_supported_windows(self):
        for program in PROGRAMS:
            name = os.path.splitext(os.path.basename(program))[0]
            with self.subTest(name):
                # Windows refuses to start a program whose manifest does
                # not parse.
                root = ElementTree.fromstring(resources(program)[2])
                identity = root.find(ASM_V1 + "assemblyIdentity")
                self.assertEqual(
                    (identity.get("type"), identity.get("name"),
                     identity.get("version")),
                    ("win32", "daychart." + name, VERSION + ".0"))
                levels = root.findall(
                    f".//{ASM_V3}requestedPrivileges/"
                    f"{ASM_V3}requestedExecutionLevel")
                self.assertEqual([e.get("level") for e in levels],
                                 ["asInvoker"])
                found = root.findall(
                    f"./{COMPATIBILITY}compatibility/"
                    f"{COMPATIBILITY}application/{COMPATIBILITY}supportedOS")
                self.assertEqual(
                    sorted(SUPPORTED_OS.get(e.get("Id"), e.get("Id"))
                           for e in found),
                    sorted(SUPPORTED_OS.values()))


def main():
    global WINDRES, VERSION, LICENSE, PROGRAMS
    programs = [a for a in sys.argv[4:] if a.upper().endswith(".EXE")]
    if len(sys.argv) < 5 or not programs:
        sys.exit("usage: windows_resources_test.py WINDRES VERSION LICENSE "
                 "PROGRAM.EXE... [options]")
    WINDRES, VERSION, LICENSE = sys.argv[1:4]
    PROGRAMS = programs
    del sys.argv[1:4 + len(programs)]
    unittest.main()


if __name__ == "__main__":
    main()
