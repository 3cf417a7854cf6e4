#!/usr/bin/env python3
"""Names the tests of a CTest run that failed and passed on a later try, with the first failure.

CI runs the tests with `--repeat until-pass:2` and `--output-on-failure`: a test that fails and
then passes counts as passed in CTest's summary ("100% tests passed"), so a race that fails one
run in ten would go unseen; so would one that fails and then skips, which CTest only lists among
the tests that did not run. CTest's own listing still holds the failed try's result line and its
output; this reads that listing and prints, for each such test, its name, the failed try's result
and what the test printed then. It prints nothing when no test needed a second try.

usage: retried-tests.py <ctest output file> <tree name>
"""

import re
import sys

# "12/684 Test  #12: Name .....   Passed    1.23 sec", a repeated try without the "12/684", or a
# failure: "***Failed", "***Timeout", "***Exception: SegFault", "Subprocess aborted***Exception:".
RESULT = re.compile(r"^\s*(?:\d+/\d+\s+)?Test\s+#(\d+): (.+?) \.*\s*(\S.*?)\s+([0-9.]+ sec)\s*$")
START = re.compile(r"^\s+Start\s+\d+: ")
SUMMARY = re.compile(r"^\d+% tests passed, ")
SKIPPED = "***Skipped"


def ended_well(status):
    """Whether a try's result ends the repetition: a pass, or a skip (which CTest does not retry)."""
    return status.startswith("Passed") or status == SKIPPED


def tries_of(lines):
    """Each test's tries in order, by test number: (name, result, seconds, output lines)."""
    tries = {}
    current = None
    for line in lines:
        line = line.rstrip("\n")
        result = RESULT.match(line)
        if result:
            number, name, status, seconds = result.groups()
            current = (name, status.strip(), seconds, [])
            tries.setdefault(number, []).append(current)
            continue
        if START.match(line) or SUMMARY.match(line):
            current = None
            continue
        if current is not None and not ended_well(current[1]):
            current[3].append(line)
    return tries


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: retried-tests.py <ctest output file> <tree name>")
    path, tree = sys.argv[1:]
    with open(path, encoding="utf-8", errors="replace") as listing:
        tries = tries_of(listing)
    retried = [runs for runs in tries.values()
               if len(runs) > 1 and ended_well(runs[-1][1])
               and not all(ended_well(run[1]) for run in runs)]
    if not retried:
        return
    print(f"{tree}: {len(retried)} test(s) failed, then passed or skipped on a second try (a race "
          "or a dependence on load to fix):")
    for runs in retried:
        then = " (skipped on the second try)" if runs[-1][1] == SKIPPED else ""
        print(f"  {runs[-1][0]}{then}")
    for runs in retried:
        name, status, seconds, output = next(run for run in runs if not ended_well(run[1]))
        while output and not output[-1].strip():
            output.pop()
        print(f"---- {name}: first try {status.lstrip('*')} after {seconds}; its output:")
        for line in output:
            print(line)
    print(f"---- end of the {tree}'s retried tests")


if __name__ == "__main__":
    main()
