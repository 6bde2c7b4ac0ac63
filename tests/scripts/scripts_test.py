#!/usr/bin/env python3
"""scripts/test and scripts/run as a newcomer meets them: --help answers at
once, before any install or build; the suite's packages are installed; a
ctest filter that selects no test fails.

Usage: scripts_test.py BUILD_DIR (a configured build, for the real ctest)."""
import os
import subprocess
import sys
import unittest

from stubs import REPO, FakeDebian, deps_packages

BUILD_DIR = None
# npm too: scripts/test asks for it where no npm came with nodejs, as on the stub PATH
ALL = deps_packages("SMS_PACKAGES") + deps_packages("SMS_TEST_PACKAGES") + ["npm"]


def script(debian, name, *args, **env):
    return subprocess.run(["/bin/bash", os.path.join(REPO, "scripts", name), *args], cwd=REPO,
                          env=debian.env(**env), capture_output=True, text=True, timeout=60)


class Scripts(unittest.TestCase):
    def fake(self, missing=()):
        debian = FakeDebian([p for p in ALL if p not in missing], recorders=["cmake", "ctest"])
        self.addCleanup(debian.close)
        return debian

    def test_help_prints_usage_before_anything_is_installed_or_built(self):
        for name, says in [("test", "./scripts/test --sanitize=address"), ("run", "./scripts/run --help")]:
            for flag in ["--help", "-h"]:
                with self.subTest(name + " " + flag):
                    debian = self.fake(missing=["mosquitto"])
                    run = script(debian, name, flag)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn(says, run.stdout)
                    self.assertFalse(run.stdout.startswith("#"), "usage lines keep their comment marks")
                    self.assertEqual(debian.calls(), [])
                    self.assertEqual(debian.queries(), [])

    def test_the_suite_installs_its_own_packages_then_builds_and_runs_ctest(self):
        debian = self.fake(missing=["prometheus", "libpoco-dev"])
        run = script(debian, "test", "-L", "unit")
        self.assertEqual(run.returncode, 0, run.stderr)
        calls = [c.split(" [")[0] for c in debian.calls()]
        self.assertEqual(calls[0], "apt-get update -qq")
        self.assertEqual(calls[1], "apt-get install -y -qq --no-install-recommends libpoco-dev prometheus")
        self.assertTrue(calls[2].startswith("cmake -S . -B build "), calls)
        self.assertIn("-DSMS_WERROR=ON", calls[2])
        self.assertTrue(calls[3].startswith("cmake --build build -j"), calls)
        self.assertTrue(calls[4].startswith("ctest "), calls)
        self.assertIn("--no-tests=error", calls[4].split())
        self.assertEqual(calls[4].split()[-2:], ["-L", "unit"])

    def test_a_failing_ctest_fails_the_script(self):
        debian = self.fake()
        # ctest's status when --no-tests=error meets a filter that selects nothing
        run = script(debian, "test", "-L", "sytem", STUB_CTEST_STATUS=8)
        self.assertEqual(run.returncode, 8)

    def test_a_jobs_flag_bounds_the_build_too(self):
        for args in (["-j3"], ["-j", "3"]):
            with self.subTest(" ".join(args)):
                debian = self.fake()
                run = script(debian, "test", "--sanitize=thread", *args, "-R", "Host")
                self.assertEqual(run.returncode, 0, run.stderr)
                calls = debian.calls()
                self.assertIn("cmake --build build-tsan -j3", calls)
                ctest = [c for c in calls if c.startswith("ctest")][0].split()
                self.assertEqual(ctest[-(len(args) + 2):], args + ["-R", "Host"])

    def test_bad_arguments_stop_before_the_install(self):
        for args, says in [(["--sanitize=memory"], "unknown sanitizer: memory"),
                           (["-jx"], "-j needs a positive number")]:
            with self.subTest(args[0]):
                debian = self.fake(missing=["mosquitto"])
                run = script(debian, "test", *args)
                self.assertEqual(run.returncode, 2)
                self.assertIn(says, run.stderr)
                self.assertEqual(debian.calls(), [])

    def test_real_ctest_fails_on_a_filter_that_selects_no_test(self):
        run = subprocess.run(["ctest", "--test-dir", BUILD_DIR, "--no-tests=error", "-L", "no-such-label"],
                             capture_output=True, text=True, timeout=60)
        self.assertNotEqual(run.returncode, 0, run.stdout)
        self.assertIn("No tests were found", run.stdout + run.stderr)


if __name__ == "__main__":
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
