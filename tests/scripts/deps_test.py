#!/usr/bin/env python3
"""The install step (scripts/deps.sh) against a fake Debian: sourced under
`bash -euo pipefail` exactly as scripts/test, scripts/run and scripts/bench
source it, so that a machine lacking a package cannot pass unnoticed."""
import os
import subprocess
import unittest

from stubs import REPO, FakeDebian, deps_packages

BASE = deps_packages("SMS_PACKAGES")


def install(debian, extra=(), script='sms_install_deps "$@"', **env):
    """Sources deps.sh and runs `script` (EXTRA... as its arguments) as the scripts do."""
    return subprocess.run(["/bin/bash", "-euo", "pipefail", "-c", ". scripts/deps.sh\n" + script, "bash", *extra],
                          cwd=REPO, env=debian.env(**env), capture_output=True, text=True, timeout=60)


class InstallStep(unittest.TestCase):
    def fake(self, missing=(), **kwargs):
        debian = FakeDebian([p for p in BASE if p not in missing], **kwargs)
        self.addCleanup(debian.close)
        return debian

    def error_lines(self, run):
        return [line for line in run.stderr.splitlines() if line.startswith("error:")]

    def test_nothing_missing_installs_nothing_and_says_nothing(self):
        debian = self.fake()
        run = install(debian)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(debian.calls(), [])
        self.assertEqual(run.stderr, "")

    def test_missing_packages_are_installed_after_one_update(self):
        # dpkg-query exits 1 for the unknown ones while it prints the others
        debian = self.fake(missing=["libpoco-dev", "mosquitto"])
        run = install(debian, extra=["prometheus", "curl"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(debian.calls(), [
            "apt-get update -qq [DEBIAN_FRONTEND=noninteractive]",
            "apt-get install -y -qq --no-install-recommends libpoco-dev mosquitto prometheus"
            " [DEBIAN_FRONTEND=noninteractive]",
        ])
        self.assertIn("installing Debian packages: libpoco-dev mosquitto prometheus", run.stderr)
        self.assertIn("installed: libpoco-dev mosquitto prometheus", run.stderr)
        self.assertEqual(self.error_lines(run), [])

    def test_a_removed_package_with_its_config_files_left_counts_as_missing(self):
        debian = self.fake(missing=["cmake"])
        debian.mark_removed(["cmake"])
        run = install(debian)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("apt-get install -y -qq --no-install-recommends cmake [DEBIAN_FRONTEND=noninteractive]",
                      debian.calls())

    def test_failures_end_with_one_clear_line_naming_the_packages(self):
        cases = [
            ("install fails", {"STUB_APT_FAIL": "install"}, "error: apt-get install failed for: g++ curl"),
            ("update fails", {"STUB_APT_FAIL": "update"},
             "error: apt-get update failed; could not install: g++ curl"),
            ("nothing installed", {"STUB_APT_NOOP": "1"}, "error: still not installed after apt-get: g++ curl"),
        ]
        for what, env, line in cases:
            with self.subTest(what):
                debian = self.fake(missing=["g++", "curl"])
                run = install(debian, **env)
                self.assertNotEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.error_lines(run), [line], run.stderr)
                self.assertEqual(run.stderr.splitlines()[-1], line)
        debian = self.fake(missing=["g++"])
        install(debian, STUB_APT_FAIL="update")
        self.assertEqual(debian.calls("apt-get install"), [], "installed without a package list")

    def test_not_root_goes_through_sudo(self):
        debian = self.fake(missing=["mosquitto"], with_sudo=True)
        run = install(debian, STUB_UID=1000)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(debian.calls("sudo"), [
            "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq",
            "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mosquitto",
        ])

    def test_not_root_without_sudo_is_reported_and_installs_nothing(self):
        debian = self.fake(missing=["mosquitto", "curl"])
        run = install(debian, STUB_UID=1000)
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(self.error_lines(run),
                         ["error: not root and no sudo; install these packages first: mosquitto curl"])
        self.assertEqual(debian.calls(), [])

    def test_the_package_list_is_updated_once_per_process_tree(self):
        # two installs in one shell (as scripts/bench after another step), each finding one package missing
        debian = self.fake(missing=["curl", "prometheus"])
        run = install(debian, script="sms_install_deps; sms_install_deps prometheus")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([c.split(" [")[0] for c in debian.calls()], [
            "apt-get update -qq",
            "apt-get install -y -qq --no-install-recommends curl",
            "apt-get install -y -qq --no-install-recommends prometheus",
        ])
        # and a child script of one that has updated does not update again
        debian = self.fake(missing=["curl"])
        install(debian, SMS_APT_UPDATED="1")
        self.assertEqual([c.split(" [")[0] for c in debian.calls()],
                         ["apt-get install -y -qq --no-install-recommends curl"])

    def test_the_suite_packages_are_known_to_the_list(self):
        suite = deps_packages("SMS_TEST_PACKAGES")
        for package in ["clang", "libclang-rt-14-dev", "prometheus", "chromium", "chromium-driver",
                        "python3-selenium", "nodejs", "systemd", "python3"]:
            self.assertIn(package, suite)


if __name__ == "__main__":
    unittest.main(verbosity=2)
