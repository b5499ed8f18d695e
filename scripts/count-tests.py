#!/usr/bin/env python3
"""Prints "N passed, N failed" for the test cases in a meson JUnit log.

A test program that meson reports as failed (a crash, a timeout, an exit
status of its own) without a failed case in the JUnit log counts as one
failed case more.  Its results come from testlog.json beside the JUnit log,
which meson writes anew each run; a program killed before it wrote its own
XML report would otherwise be counted by an old report, or not at all."""
import json
import os
import sys
import xml.etree.ElementTree as ET

junit = sys.argv[1]
passed = failed = 0
failed_in = set()
for suite in ET.parse(junit).getroot().iter("testsuite"):
    # A program's suites are named "project.NAME.Suite", NAME as in
    # testlog.json.  A program that wrote no report of its own (killed, or
    # not a GoogleTest program) is one case "NAME" in the suite "project".
    parts = suite.get("name", "").split(".")
    program = parts[1] if len(parts) > 2 else ""
    for case in suite.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
            failed_in.add(program or case.get("name", ""))
        elif case.find("skipped") is None:
            passed += 1

results = os.path.join(os.path.dirname(junit), "testlog.json")
if os.path.exists(results):
    with open(results) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            test = json.loads(line)
            if test.get("result") in ("OK", "SKIP", "EXPECTEDFAIL"):
                continue
            if test.get("name") not in failed_in:
                failed += 1
                print(f"{test.get('name')}: {test.get('result')}", file=sys.stderr)
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
