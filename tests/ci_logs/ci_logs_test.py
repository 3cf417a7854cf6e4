"""Self-test of what CI prints after a CTest run: the skipped tests with their reasons
(scripts/skipped-tests.py) and the tests that needed a second try (scripts/retried-tests.py).

A small GoogleTest program is built and discovered the way the project's are, and run by CTest as
CI runs it (`--repeat until-pass:2`): one test passes, one skips, one passes without one of its
rows, one fails once and then passes, one fails once and then skips."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(probe CXX)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
add_executable(probe_test probe_test.cc)
target_link_libraries(probe_test PRIVATE GTest::gtest GTest::gtest_main)
gtest_discover_tests(probe_test WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
"""

# A test's first try leaves a file behind; the second finds it.
PROGRAM = r"""#include <gtest/gtest.h>
#include <cstdio>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

static bool second_try(const char* name) {
  struct stat status;
  if (stat(name, &status) == 0) return true;
  close(open(name, O_CREAT | O_WRONLY, 0644));
  return false;
}

TEST(Probe, Passes) {}
TEST(Probe, Skips) {
  GTEST_SKIP() << "no loop device can be made here";
}
TEST(Probe, FailsOnce) {
  EXPECT_TRUE(second_try("fails-once")) << "lost a race";
}
TEST(Probe, FailsOnceThenSkips) {
  if (second_try("fails-then-skips")) GTEST_SKIP() << "Landlock is not available" << "\n" << "here";
  FAIL() << "broke on the first try";
}
TEST(Probe, RunsWithoutARow) {
  std::fprintf(stderr, "skipped the row as a plain user: the test does not run as root\n");
}
"""


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=600)


def run_script(name, args, cwd):
    return run([sys.executable, os.path.join(SCRIPTS, name), *args], cwd)


class CiLogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        root = cls.dir.name
        for name, text in (("CMakeLists.txt", PROJECT), ("probe_test.cc", PROGRAM)):
            with open(os.path.join(root, name), "w", encoding="utf-8") as handle:
                handle.write(text)
        cls.build = os.path.join(root, "build")
        for step in (["cmake", "-S", root, "-B", cls.build, "-G", "Ninja"],
                     ["cmake", "--build", cls.build]):
            made = run(step, root)
            if made.returncode != 0:
                raise RuntimeError(" ".join(step) + " failed:\n" + made.stdout + made.stderr)
        # A run without skips first, read before the next run replaces its LastTest.log.
        passes = run(["ctest", "--test-dir", cls.build, "-R", "Passes"], root)
        passes_log = os.path.join(root, "passes.log")
        with open(passes_log, "w", encoding="utf-8") as handle:
            handle.write(passes.stdout)
        cls.passes_report = run_script("skipped-tests.py", [passes_log, cls.build, "probe tree"],
                                       root)
        cls.ctest = run(["ctest", "--test-dir", cls.build, "-j", "2", "--output-on-failure",
                         "--repeat", "until-pass:2"], root)
        cls.log = os.path.join(root, "ctest.log")
        with open(cls.log, "w", encoding="utf-8") as handle:
            handle.write(cls.ctest.stdout + cls.ctest.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def printed(self, done):
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return done.stdout

    def script(self, name, *args):
        return self.printed(run_script(name, args, self.dir.name))

    def test_skips_leave_the_run_green(self):
        self.assertEqual(self.ctest.returncode, 0, self.ctest.stdout)
        self.assertIn("100% tests passed, 0 tests failed out of 5\n", self.ctest.stdout)

    def test_each_skipped_test_is_named_with_its_reason(self):
        self.assertEqual(
            self.script("skipped-tests.py", self.log, self.build, "probe tree"),
            "probe tree: 2 test(s) skipped:\n"
            "  Probe.Skips: no loop device can be made here (probe_test.cc:16)\n"
            "  Probe.FailsOnceThenSkips: Landlock is not available here (probe_test.cc:22)\n"
            "probe tree: 1 row(s) skipped in tests that ran:\n"
            "  Probe.RunsWithoutARow: skipped the row as a plain user: the test does not run as "
            "root\n")

    def test_a_run_without_skips_says_so(self):
        self.assertEqual(self.printed(self.passes_report), "probe tree: no test skipped\n")

    def test_a_second_try_is_named_whether_it_passed_or_skipped(self):
        out = self.script("retried-tests.py", self.log, "probe tree")
        self.assertIn("probe tree: 2 test(s) failed, then passed or skipped on a second try", out)
        self.assertIn("\n  Probe.FailsOnce\n", out)
        self.assertIn("\n  Probe.FailsOnceThenSkips (skipped on the second try)\n", out)
        self.assertIn("lost a race", out)
        self.assertIn("broke on the first try", out)


if __name__ == "__main__":
    unittest.main()
