#!/usr/bin/env python3
"""./scripts/run as the README's quick start has it: the script starts the
broker, the emulator and the host from an existing build (the build step is
stubbed, so the suite's build is used as it is), writes run.env, and the
README's sample block, pasted into another shell, works as written. Ctrl-C
(here SIGTERM) stops everything and removes run.env.

Usage: run_test.py BUILD_DIR"""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

from stubs import REPO, FakeDebian, deps_packages

BUILD_DIR = None
MARKER = "<!-- quick-start samples"


def readme_samples():
    """The first ```sh block after the marker in README.md."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    start = text.index(MARKER)
    block = re.search(r"```sh\n(.*?)```", text[start:], re.S)
    return block.group(1)


class QuickStart(unittest.TestCase):
    def test_the_readme_samples_work_against_scripts_run(self):
        debian = FakeDebian(deps_packages("SMS_PACKAGES"), recorders=["cmake"])
        self.addCleanup(debian.close)
        env = dict(os.environ)
        # the real tools, but the fake package manager and no real build step
        env.update(PATH=debian.bin + ":" + os.environ["PATH"], STUB_STATE=debian.state, BUILD=BUILD_DIR,
                   HTTP_PORT="0")
        env.pop("SMS_RPC_SECRET", None)
        env_file = os.path.join(BUILD_DIR, "run.env")
        if os.path.exists(env_file):
            os.remove(env_file)
        # a file, not a pipe: the host's log goes there too, and a full pipe would stop it
        log_path = os.path.join(debian.dir, "run.log")
        log = open(log_path, "w")
        self.addCleanup(log.close)
        run = subprocess.Popen(["/bin/bash", os.path.join(REPO, "scripts", "run")], cwd=REPO, env=env,
                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

        def said():
            with open(log_path) as f:
                return f.read()

        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(env_file) and run.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(os.path.exists(env_file), "no run.env; script said:\n" + said())
            with open(env_file) as f:
                self.assertRegex(f.read(), r"^export S=\S+ BASE=http://127\.0\.0\.1:\d+ MQTT_PORT=\d+ SMS_PORT=\d+\n$")
            samples = readme_samples().replace("build/run.env", env_file)
            shell = subprocess.run(["/bin/bash", "-euo", "pipefail", "-c", samples], cwd=REPO, env=os.environ.copy(),
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual(shell.returncode, 0, shell.stdout + shell.stderr)
            replies = json_values(shell.stdout)
            self.assertEqual(len(replies), samples.count("\ncurl ") + samples.count("\nmosquitto_rr "), shell.stdout)
            for reply in replies:
                self.assertEqual(reply.get("code"), 0, shell.stdout)
            self.assertEqual(replies[0], {"code": 0, "msg": "success", "online": True})
            self.assertEqual(cmake_calls(debian)[0][:3], ["cmake", "-S", "."])
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGTERM)
            try:
                status = run.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                status = run.wait()
        self.assertEqual(status, 0, said())
        self.assertFalse(os.path.exists(env_file), "run.env left behind")
        self.assertIn("In another shell, from " + REPO + ":\n  . " + env_file + "\n", said())
        self.assertIn("stopped", said())  # the host's own last line: it was shut down, not killed


def json_values(text):
    """The JSON values in `text`, one after the other (curl -s adds no newline)."""
    decoder, values, i = json.JSONDecoder(), [], 0
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i == len(text):
            return values
        value, i = decoder.raw_decode(text, i)
        values.append(value)


def cmake_calls(debian):
    return [c.split() for c in debian.calls("cmake")]


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
