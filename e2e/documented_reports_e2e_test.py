#!/usr/bin/env python3
"""Every run-time error report that the READMEs and the manual pages show is
what the programs write, byte for byte, in the case that gives it; and the
steps that the documents list are the steps of the programs.

Usage: documented_reports_e2e_test.py TICKLOG DAYCHART [unittest options]
"""

import glob
import os
import re
import sys
import unittest

import e2e
from e2e import AT_13_05

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
DOCUMENTS = [os.path.join(TOP, "README.md"),
             *sorted(glob.glob(os.path.join(TOP, "man", "*.1")))]
PROGRAMS = {}  # name: path

REPORT = re.compile(
    r"^(?P<message>[A-Z][^\n]*?) in (?:line No line number in )?module "
    r"(?P<program>TICKLOG |DAYCHART) at address [0-9A-F]{4}:[0-9A-F]{4}$",
    re.MULTILINE)

# How each documented report comes about: (program, message): the command
# line that gives it, run in an empty directory.
CASES = {
    ("DAYCHART", "File not found"): lambda program: [program],
    # The size limit also binds a file on standard output: run() reads the
    # output through a pipe.
    ("TICKLOG", "Disk full"):
        lambda program: ["bash", "-c", 'ulimit -f 0; exec "$0"', program],
}

# The addresses of each program's steps, as its manual page lists them; the
# README lists them all.
TALLY_STEPS = {"0018", "0020", "0060", "0068", "0070", "0078", "0080", "0088",
               "008C", "0090", "00E0", "00F0"}
STEPS = {"TICKLOG.1": TALLY_STEPS | {"0010"},
         "DAYCHART.1": TALLY_STEPS | {"0030", "0040", "0048", "0050", "0058"}}


def documented_reports():
    """Returns (document, line) for every report the documents show, the
    Windows zip's README included; its manual texts are the pages'."""
    for path in DOCUMENTS + [os.path.join(TOP, "windows", "README.TXT")]:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for match in REPORT.finditer(text):
            yield os.path.basename(path), match


class DocumentedReportsTest(unittest.TestCase):
    def test_each_report_shown_is_what_the_program_writes(self):
        shown = list(documented_reports())
        self.assertGreaterEqual(len(shown), 3)
        for document, match in shown:
            program = match["program"].strip()
            with self.subTest(document=document, report=match[0]):
                case = CASES.get((program, match["message"]))
                self.assertIsNotNone(case, "no case gives this report")
                work = e2e.scratch_dir(self.addCleanup)
                done = e2e.run(case(PROGRAMS[program]), work, clock=AT_13_05)
                self.assertEqual(
                    done.stdout, b"\r\n" + match[0].encode() + b"\r\n")

    def test_documents_list_every_step(self):
        readme = open(DOCUMENTS[0], encoding="utf-8").read()
        self.assertEqual(
            set(re.findall(r"^\| 1000:([0-9A-F]{4}) \|", readme, re.M)),
            STEPS["TICKLOG.1"] | STEPS["DAYCHART.1"])
        for path in DOCUMENTS[1:]:
            page = os.path.basename(path)
            with open(path, encoding="utf-8") as f:
                listed = re.findall(r"^\.B 1000:([0-9A-F]{4})$", f.read(), re.M)
            self.assertEqual(set(listed), STEPS[page], page)


if __name__ == "__main__":
    PROGRAMS["TICKLOG"], PROGRAMS["DAYCHART"] = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
