#!/usr/bin/env python3
"""Prints "N passed, N failed" for the test cases in a meson JUnit log.

A test program that fails without reporting cases (a crash, a timeout)
counts as one failed case."""
import sys
import xml.etree.ElementTree as ET

passed = failed = 0
for suite in ET.parse(sys.argv[1]).getroot().iter("testsuite"):
    cases = list(suite.iter("testcase"))
    for case in cases:
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.find("skipped") is None:
            passed += 1
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
