#!/usr/bin/env python3
"""Names the tests of a CTest run that skipped, one line each, with the reason the test gave.

A test that skips (GTEST_SKIP) passes in CTest's summary ("100% tests passed"), and CTest's list of
tests that did not run gives no reason: a machine that lacks a program, a kernel feature or root
would test less than it seems. This reads that list from CTest's output and each test's reason from
the full output CTest keeps in the build tree (Testing/Temporary/LastTest.log), the last try's where
a test ran twice: GoogleTest prints "<file>:<line>: Skipped", the message, then "[  SKIPPED ]".
A test of many rows that runs without some of them says so in a line of its output that starts
with "skipped" ("skipped the row as a plain user: <why>"): those lines are named too.

usage: skipped-tests.py <ctest output file> <build tree> <tree name>
"""

import os
import re
import sys

# "\t  12 - Name (Skipped)" in the list that closes CTest's output.
NOT_RUN = re.compile(r"^\s+\d+ - (.+) \((Skipped|Disabled)\)\s*$")
# "12/684 Testing: Name" opens a test's part of LastTest.log; "<end of output>" closes its output.
TESTING = re.compile(r"^\d+/\d+ Testing: (.+)$")
END_OF_OUTPUT = "<end of output>"
SKIP_AT = re.compile(r"^(.*):(\d+): Skipped$")
UP = re.compile(r"^(\.\./)+")
# What a test prints for a row of its table it cannot run here, where the others run.
ROW_SKIPPED = re.compile(r"^skipped\b")


def not_run(lines):
    """The tests CTest lists as not run, in its order, with why (Skipped or Disabled)."""
    return [match.groups() for match in map(NOT_RUN.match, lines) if match]


def outputs_of(lines):
    """What each test printed, by name; for a test run more than once, its last try."""
    outputs = {}
    name, output = None, None
    for line in lines:
        line = line.rstrip("\n")
        testing = TESTING.match(line)
        if testing:
            name, output = testing.group(1), None
        elif name is not None and output is None and line == "Output:":
            output = []
        elif output == [] and set(line) == {"-"}:
            pass  # the rule under "Output:"
        elif output is not None and line == END_OF_OUTPUT:
            outputs[name] = output
            name, output = None, None
        elif output is not None:
            output.append(line)
    return outputs


def source_name(path):
    """A source file named as the compiler was given it, from the checkout (the current folder)."""
    if os.path.isabs(path):
        relative = os.path.relpath(path)
        return path if relative.startswith("../") else relative
    # A path relative to the build tree, where the tree lies below the checkout.
    return UP.sub("", path)


def reason_in(output):
    """The skip message GoogleTest printed, on one line, with where it was given."""
    for at, line in enumerate(output):
        where = SKIP_AT.match(line)
        if not where:
            continue
        message = []
        for text in output[at + 1:]:
            if text.startswith("[  SKIPPED ]"):
                break
            if text.strip():
                message.append(text.strip())
        source = source_name(where.group(1))
        return f"{' '.join(message) or 'no reason given'} ({source}:{where.group(2)})"
    return "no reason printed"


def rows_skipped_in(output):
    """The lines a test that ran printed for the rows it left out ("skipped the row ...: why")."""
    return [line.strip() for line in output if ROW_SKIPPED.match(line)]


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: skipped-tests.py <ctest output file> <build tree> <tree name>")
    path, build, tree = sys.argv[1:]
    with open(path, encoding="utf-8", errors="replace") as listing:
        skipped = not_run(listing)
    outputs = {}
    log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as full:
            outputs = outputs_of(full)
    if not skipped:
        print(f"{tree}: no test skipped")
    else:
        print(f"{tree}: {len(skipped)} test(s) skipped:")
    for name, why in skipped:
        if why == "Disabled":
            print(f"  {name}: disabled")
        elif name in outputs:
            print(f"  {name}: {reason_in(outputs[name])}")
        else:
            print(f"  {name}: its output is not in {log}")
    not_run_names = {name for name, _ in skipped}
    partly = [(name, line) for name, output in outputs.items() if name not in not_run_names
              for line in rows_skipped_in(output)]
    if partly:
        print(f"{tree}: {len(partly)} row(s) skipped in tests that ran:")
        for name, line in partly:
            print(f"  {name}: {line}")


if __name__ == "__main__":
    main()
