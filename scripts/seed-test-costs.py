#!/usr/bin/env python3
"""Gives a build tree that has never run its tests the times they took elsewhere.

CTest starts the tests it knows to be long first, from the times of the tree's earlier runs
(Testing/Temporary/CTestCostData.txt). A fresh tree has none and starts them in the order they
were added, which puts the process tests, the longest, last: the run then ends with a few of
them alone on the cores. This writes that file from tests/test-costs.txt (name and seconds, one
test a line) for every test the tree has; a test missing from the list takes the median time of
the listed tests of its program, so a new process test still starts among the long ones. A tree
that has its own times keeps them.

usage: seed-test-costs.py <build tree> <costs file>
"""

import json
import os
import statistics
import subprocess
import sys


def read_costs(path):
    costs = {}
    with open(path, encoding="utf-8") as listed:
        for line in listed:
            line = line.strip()
            if line and not line.startswith("#"):
                name, seconds = line.rsplit(" ", 1)
                costs[name] = float(seconds)
    return costs


def tests_of(tree):
    """Each test of the tree as its name and the program it belongs to (its first label)."""
    shown = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"],
                           check=True, capture_output=True, text=True).stdout
    tests = []
    for test in json.loads(shown).get("tests", []):
        labels = [p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"]
        tests.append((test["name"], labels[0][0] if labels and labels[0] else ""))
    return tests


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: seed-test-costs.py <build tree> <costs file>")
    tree, costs_file = sys.argv[1:]
    target = os.path.join(tree, "Testing", "Temporary", "CTestCostData.txt")
    if os.path.exists(target):
        return
    costs = read_costs(costs_file)
    tests = tests_of(tree)
    by_program = {}
    for name, program in tests:
        if name in costs:
            by_program.setdefault(program, []).append(costs[name])
    lines = []
    for name, program in tests:
        # CTest reads the file's lines by their spaces; it gives such names no cost either.
        if " " in name:
            continue
        known = by_program.get(program)
        cost = costs.get(name, statistics.median(known) if known else 0.0)
        # The number of earlier runs: CTest weighs the cost by it when it adds a run's time.
        lines.append(f"{name} 1 {cost:g}\n")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w", encoding="utf-8") as out:
        out.writelines(lines)
        out.write("---\n")


if __name__ == "__main__":
    main()
