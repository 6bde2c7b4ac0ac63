#!/usr/bin/env python3
"""`cmake --install` into a temporary prefix: the files land where the README
says, the installed programs run from there with the installed plugin, and
the shipped systemd unit passes `systemd-analyze verify` against them.

Usage: install_test.py BUILD_DIR"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from stubs import REPO

BUILD_DIR = None


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise KeyError(name)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kvx-install-")
        cls.prefix = os.path.join(cls.dir, "prefix")
        cls.libdir = cache_value("CMAKE_INSTALL_LIBDIR")
        run = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix], capture_output=True,
                             text=True, timeout=120)
        if run.returncode != 0:
            raise RuntimeError("cmake --install failed:\n" + run.stdout + run.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.prefix, relative.replace("LIB", self.libdir))

    def test_files_land_where_the_readme_says(self):
        expected = [
            "bin/kavix-host", "bin/sms-emulator", "LIB/kavix/plugins/libKavixPluginSms.so",
            "LIB/libKavixCommon.so.1", "LIB/libKavixPlugins.so.1",
            "include/kavix/KavixCommon.h", "include/kavix/KavixPlugins.h", "include/kavix/PluginBase.h",
            "include/kavix/KavixPluginAbi.h", "include/kavix/PluginStatus.h", "include/kavix/Metrics.h",
            "LIB/cmake/KavixSdk/KavixSdkConfig.cmake", "LIB/cmake/KavixSdk/KavixSdkTargets.cmake",
            "share/kavix/kavix-host.service", "share/kavix/kavix-host.env.example", "share/kavix/kavix-host.json",
            "share/doc/KavixPluginSms/LICENSE",
        ]
        for relative in expected:
            self.assertTrue(os.path.exists(self.path(relative)), relative)
        for program in ["bin/kavix-host", "bin/sms-emulator"]:
            self.assertTrue(os.access(self.path(program), os.X_OK), program)

    def test_installed_binaries_find_their_libraries_relative_to_themselves(self):
        for binary in ["bin/kavix-host", "LIB/kavix/plugins/libKavixPluginSms.so"]:
            dynamic = subprocess.run(["readelf", "-d", self.path(binary)], capture_output=True, text=True,
                                     check=True).stdout
            runpath = re.search(r"\((?:RUNPATH|RPATH)\).*\[(.*)\]", dynamic)
            self.assertIsNotNone(runpath, binary)
            self.assertTrue(runpath.group(1).startswith("$ORIGIN"), runpath.group(1))
            self.assertNotIn(os.path.realpath(BUILD_DIR), runpath.group(1))
        version = cache_value("CMAKE_PROJECT_VERSION")
        for program in ["kavix-host", "sms-emulator"]:
            run = subprocess.run([self.path("bin/" + program), "--version"], capture_output=True, text=True,
                                 timeout=30, env={"PATH": "/usr/bin:/bin"})
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertRegex(run.stdout, r"^%s %s( \(commit [0-9a-f]+\))?\n$" % (program, re.escape(version)))

    def test_the_installed_host_serves_with_the_installed_plugin(self):
        host = subprocess.Popen(
            [self.path("bin/kavix-host"), "--plugin", self.path("LIB/kavix/plugins/libKavixPluginSms.so"),
             "--http-port", "0", "--sms-port", str(closed_port())],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={"PATH": "/usr/bin:/bin", "SMS_RPC_SECRET": "install-test",
                 **{k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}})
        try:
            line = host.stdout.readline()  # after the 3 s wait for the (absent) media service
            match = re.match(r"kavix-host listening on http://127\.0\.0\.1:(\d+)", line)
            self.assertIsNotNone(match, line + host.stderr.read() if not line else line)
            port = int(match.group(1))
            self.assertEqual(http_get(port, "/host/ready")[0], 200)
            status, body = http_get(port, "/host/health")
            self.assertEqual([p["name"] for p in json.loads(body)["plugins"]], ["KavixPluginSms"])
        finally:
            host.send_signal(signal.SIGTERM)
            try:
                status = host.wait(timeout=30)
            except subprocess.TimeoutExpired:
                host.kill()
                status = host.wait()
            host.stdout.close()
            host.stderr.close()
        self.assertEqual(status, 0)

    def test_the_service_unit_is_hardened_and_verifies_against_the_installed_files(self):
        with open(self.path("share/kavix/kavix-host.service")) as f:
            unit = f.read()
        settings = {}
        for line in unit.splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
        for key, value in [("Restart", "on-failure"), ("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                           ("PrivateTmp", "yes"), ("EnvironmentFile", "/etc/kavix/kavix-host.env"),
                           ("RestartPreventExitStatus", "2")]:
            self.assertEqual(settings.get(key), [value], key)
        self.assertGreaterEqual(int(settings["LimitNOFILE"][0]), 65536)
        self.assertIn("--config /etc/kavix/kavix-host.json", settings["ExecStart"][0])
        self.assertNotIn("secret", settings["ExecStart"][0].lower())
        # the example environment holds no secret of its own
        with open(self.path("share/kavix/kavix-host.env.example")) as f:
            assignments = [line for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(assignments, ["SMS_RPC_SECRET=\n"])

        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed (package systemd)")
        # verify needs the programs the unit names: point it at this prefix
        etc = os.path.join(self.dir, "etc")
        os.makedirs(etc, exist_ok=True)
        shutil.copy(self.path("share/kavix/kavix-host.env.example"), os.path.join(etc, "kavix-host.env"))
        shutil.copy(self.path("share/kavix/kavix-host.json"), os.path.join(etc, "kavix-host.json"))
        rewritten = unit.replace("/usr/local/lib", os.path.join(self.prefix, self.libdir))
        rewritten = rewritten.replace("/usr/local", self.prefix).replace("/etc/kavix", etc)
        unit_path = os.path.join(self.dir, "kavix-host.service")
        with open(unit_path, "w") as f:
            f.write(rewritten)
        run = subprocess.run([analyze, "verify", unit_path], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout + run.stderr, "", "warnings from systemd-analyze")
        # and verify does catch a unit naming a program that is not there
        with open(unit_path, "w") as f:
            f.write(rewritten.replace(self.prefix + "/bin/kavix-host", self.prefix + "/bin/missing"))
        self.assertNotEqual(subprocess.run([analyze, "verify", unit_path], capture_output=True).returncode, 0)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
