#!/usr/bin/env python3
"""`cmake --install` into a temporary prefix and `cpack -G DEB` into a scratch
folder: the files land where docs/operations.md says, the installed programs
run from there with the installed plugin, the SDK builds a program through
its pkg-config file, and the systemd unit, written with the prefix actually
used, passes `systemd-analyze verify` as it is installed.

Usage: install_test.py BUILD_DIR [Installed | DebianPackage]"""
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

    def test_files_land_where_the_docs_say(self):
        expected = [
            "bin/kavix-host", "bin/sms-emulator", "LIB/kavix/plugins/libKavixPluginSms.so",
            "LIB/libKavixCommon.so.1", "LIB/libKavixPlugins.so.1",
            "include/kavix/KavixCommon.h", "include/kavix/KavixPlugins.h", "include/kavix/PluginBase.h",
            "include/kavix/KavixPluginAbi.h", "include/kavix/PluginStatus.h", "include/kavix/Metrics.h",
            "include/kavix/WorkerPool.h",
            "LIB/cmake/KavixSdk/KavixSdkConfig.cmake", "LIB/cmake/KavixSdk/KavixSdkTargets.cmake",
            "LIB/libKavixCommon.so", "LIB/pkgconfig/kavix-sdk.pc",
            "lib/systemd/system/kavix-host.service", "share/kavix/kavix-host.env.example",
            "share/kavix/kavix-host.json", "share/doc/KavixPluginSms/LICENSE",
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

    def test_the_service_unit_is_hardened_and_verifies_as_installed(self):
        unit_path = self.path("lib/systemd/system/kavix-host.service")
        check_unit(self, unit_path, bindir=os.path.join(self.prefix, "bin"),
                   plugindir=os.path.join(self.prefix, self.libdir, "kavix/plugins"))
        # the example environment holds no secret of its own
        with open(self.path("share/kavix/kavix-host.env.example")) as f:
            assignments = [line for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(assignments, ["SMS_RPC_SECRET=\n"])
        analyze = systemd_analyze(self)
        run = subprocess.run([analyze, "verify", unit_path], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout + run.stderr, "", "warnings from systemd-analyze")
        # and verify does catch a unit naming a program that is not there
        broken = os.path.join(self.dir, "kavix-host.service")
        with open(unit_path) as f, open(broken, "w") as out:
            out.write(f.read().replace(self.prefix + "/bin/kavix-host", self.prefix + "/bin/missing"))
        self.assertNotEqual(subprocess.run([analyze, "verify", broken], capture_output=True).returncode, 0)

    def test_a_program_builds_against_the_sdk_through_pkg_config(self):
        source = os.path.join(self.dir, "sdk_user.cpp")
        with open(source, "w") as f:
            f.write("#include <KavixCommon.h>\n#include <KavixPlugins.h>\n"
                    "int main() { return kvx::logName().empty() ? 1 : 0; }\n")
        env = dict(os.environ, PKG_CONFIG_PATH=self.path("LIB/pkgconfig"), PKG_CONFIG_LIBDIR="/nonexistent")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "kavix-sdk"], capture_output=True, text=True,
                               env=env, timeout=30)
        self.assertEqual(flags.returncode, 0, flags.stderr)
        self.assertIn("-I" + self.path("include/kavix"), flags.stdout.split())
        self.assertNotIn(os.path.realpath(BUILD_DIR), flags.stdout)
        program = os.path.join(self.dir, "sdk_user")
        # a sanitizer build's libraries need the sanitizer's runtime in the program too
        sanitize = {"address": ["-fsanitize=address,undefined"], "thread": ["-fsanitize=thread"]}.get(
            cache_value("SMS_SANITIZE"), [])
        build = subprocess.run(["c++", "-std=c++17"] + sanitize + [source, "-o", program,
                                "-Wl,-rpath," + self.path("LIB")] + flags.stdout.split(),
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(build.returncode, 0, build.stderr)
        self.assertEqual(subprocess.run([program], timeout=30).returncode, 0)


def check_unit(test, unit_path, bindir, plugindir):
    """The settings every shipped unit must hold, with the paths it was written for."""
    with open(unit_path) as f:
        unit = f.read()
    test.assertIsNone(re.search(r"@[A-Z_]+@", unit), "a placeholder left in the unit")
    settings = {}
    for line in unit.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    for key, value in [("Restart", "on-failure"), ("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                       ("PrivateTmp", "yes"), ("EnvironmentFile", "/etc/kavix/kavix-host.env"),
                       ("RestartPreventExitStatus", "2")]:
        test.assertEqual(settings.get(key), [value], key)
    test.assertGreaterEqual(int(settings["LimitNOFILE"][0]), 65536)
    test.assertEqual(settings["ExecStart"], [
        "%s/kavix-host --plugin %s/libKavixPluginSms.so --config /etc/kavix/kavix-host.json" % (bindir, plugindir)])
    test.assertNotIn("secret", settings["ExecStart"][0].lower())


def systemd_analyze(test):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        test.skipTest("systemd-analyze is not installed (package systemd)")
    return analyze


class DebianPackage(unittest.TestCase):
    """cpack -G DEB, unpacked with dpkg-deb -x into a scratch root."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kvx-deb-")
        run = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                              "-B", os.path.join(cls.dir, "out")], capture_output=True, text=True, timeout=150)
        if run.returncode != 0:
            raise RuntimeError("cpack failed:\n" + run.stdout + run.stderr)
        debs = [f for f in os.listdir(os.path.join(cls.dir, "out")) if f.endswith(".deb")]
        if len(debs) != 1:
            raise RuntimeError("expected one .deb, got %r" % debs)
        cls.deb = os.path.join(cls.dir, "out", debs[0])
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True, check=True,
                              timeout=30).stdout.strip()

    def test_the_package_holds_host_plugin_sdk_unit_and_configuration(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True,
                                 timeout=30).stdout
        files = {line.split()[5].lstrip(".") for line in listing.splitlines() if not line.startswith("d")}
        expected = {
            "/usr/bin/kavix-host", "/usr/bin/sms-emulator", "/usr/lib/kavix/plugins/libKavixPluginSms.so",
            "/usr/lib/libKavixCommon.so.1", "/usr/lib/libKavixPlugins.so.1",
            "/usr/include/kavix/KavixCommon.h", "/usr/include/kavix/KavixPlugins.h",
            "/usr/include/kavix/PluginBase.h", "/usr/include/kavix/PluginStatus.h", "/usr/include/kavix/Metrics.h",
            "/usr/include/kavix/WorkerPool.h",
            "/usr/lib/cmake/KavixSdk/KavixSdkConfig.cmake", "/usr/lib/pkgconfig/kavix-sdk.pc",
            "/usr/lib/systemd/system/kavix-host.service",
            "/etc/kavix/kavix-host.json", "/etc/kavix/kavix-host.env",
        }
        self.assertEqual(expected - files, set())
        # nothing outside /usr and /etc/kavix, nothing of the build tree
        self.assertEqual({f for f in files if not (f.startswith("/usr/") or f.startswith("/etc/kavix/"))}, set())
        with open(os.path.join(self.root, "usr/lib/pkgconfig/kavix-sdk.pc")) as f:
            pc = f.read()
        self.assertIn("prefix=/usr\n", pc)
        self.assertNotIn(os.path.realpath(BUILD_DIR), pc)
        # the secret's file is root's alone and kept across upgrades with the settings
        self.assertEqual(os.stat(os.path.join(self.root, "etc/kavix/kavix-host.env")).st_mode & 0o777, 0o600)
        conffiles = subprocess.run(["dpkg-deb", "-I", self.deb, "conffiles"], capture_output=True, text=True,
                                   check=True, timeout=30).stdout.split()
        self.assertEqual(sorted(conffiles), ["/etc/kavix/kavix-host.env", "/etc/kavix/kavix-host.json"])
        self.assertEqual(self.field("Package"), "kavix-plugin-sms")
        self.assertEqual(self.field("Version"), cache_value("CMAKE_PROJECT_VERSION"))
        self.assertIn("libpocofoundation", self.field("Depends"))

    def test_the_unit_it_holds_verifies_against_the_unpacked_tree(self):
        unit_path = os.path.join(self.root, "usr/lib/systemd/system/kavix-host.service")
        check_unit(self, unit_path, bindir="/usr/bin", plugindir="/usr/lib/kavix/plugins")
        analyze = systemd_analyze(self)
        # verify --root resolves ExecStart inside the scratch root; the
        # targets the unit names come from this machine's systemd
        shutil.copytree("/usr/lib/systemd/system", os.path.join(self.root, "lib/systemd/system"), symlinks=True)
        run = subprocess.run([analyze, "verify", "--root=" + self.root, unit_path], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout + run.stderr, "", "warnings from systemd-analyze")
        # the programs it names are the package's: without them verify fails
        os.rename(os.path.join(self.root, "usr/bin/kavix-host"), os.path.join(self.root, "usr/bin/kavix-host.off"))
        try:
            run = subprocess.run([analyze, "verify", "--root=" + self.root, unit_path], capture_output=True,
                                 timeout=60)
            self.assertNotEqual(run.returncode, 0)
        finally:
            os.rename(os.path.join(self.root, "usr/bin/kavix-host.off"), os.path.join(self.root, "usr/bin/kavix-host"))


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
