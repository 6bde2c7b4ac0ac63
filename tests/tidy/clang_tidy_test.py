#!/usr/bin/env python3
"""The repository's .clang-tidy over the host, the SDK, the plugin and the
emulator: fails on any finding, listing them.

A source whose inputs are as they were at its last clean pass (its compile
command, every file its object's depfile names, .clang-tidy and the tool) is
not analysed again; what was clean is kept in the build tree. A source
without a depfile (not built) is always analysed.

    clang_tidy_test.py CLANG_TIDY BUILD_DIR SOURCE_DIR
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

CHECKED = ("apps/kavix-host/", "sdk/", "src/plugin/", "apps/sms-emulator/")
FINDING = re.compile(r"(warning|error): ")
TU_TIMEOUT = 300  # seconds for one source; the heaviest takes about 15


def depfile_inputs(path):
    """The files a make depfile names after its target."""
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    _, _, deps = text.partition(": ")
    return re.findall(r"(?:\\ |[^\s])+", deps)


class Keys:
    def __init__(self, tool, config):
        self.base = tool + "\0" + config
        self.stats = {}

    def stat(self, path):
        if path not in self.stats:
            try:
                s = os.stat(path)
                self.stats[path] = "%d:%d" % (s.st_mtime_ns, s.st_size)
            except OSError:
                self.stats[path] = "absent"
        return self.stats[path]

    def key(self, entry):
        command = entry.get("command") or shlex.join(entry["arguments"])
        words = shlex.split(command)
        if "-o" not in words:
            return None
        obj = os.path.join(entry["directory"], words[words.index("-o") + 1])
        if not os.path.exists(obj + ".d"):
            return None
        inputs = [p.replace("\\ ", " ") for p in depfile_inputs(obj + ".d")]
        inputs = [os.path.normpath(os.path.join(entry["directory"], p)) for p in inputs]
        h = hashlib.sha256((self.base + "\0" + command).encode())
        for p in sorted(set(inputs)):
            h.update(("\0%s=%s" % (p, self.stat(p))).encode())
        return h.hexdigest()


def main():
    tool, build, source = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f)
                   if any(e["file"].startswith(os.path.join(source, d)) for d in CHECKED)]
    if not entries:
        print("clang-tidy: no source to check in %s/compile_commands.json" % build)
        return 1
    version = subprocess.run([tool, "--version"], capture_output=True, text=True, check=True).stdout
    with open(os.path.join(source, ".clang-tidy")) as f:
        keys = Keys(version, f.read())
    cache_path = os.path.join(build, "clang-tidy-clean.json")
    try:
        with open(cache_path) as f:
            clean = json.load(f)
    except (OSError, ValueError):
        clean = {}

    todo = []
    for e in entries:
        k = keys.key(e)
        if k is None or clean.get(e["file"]) != k:
            todo.append((e["file"], k))

    def tidy(item):
        path, _ = item
        try:
            r = subprocess.run([tool, "--quiet", "-p", build, path], capture_output=True, text=True,
                               timeout=TU_TIMEOUT)
        except subprocess.TimeoutExpired:
            return item, ["%s: error: clang-tidy took over %d s" % (path, TU_TIMEOUT)], 1
        out = r.stdout + r.stderr
        return item, [line for line in out.splitlines() if FINDING.search(line)] or \
            ([out.strip()] if r.returncode else []), r.returncode

    jobs = max(1, min(4, len(os.sched_getaffinity(0))))
    findings = set()
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for (path, k), found, status in pool.map(tidy, todo):
            if found or status:
                failed += 1
                findings.update(found)
                clean.pop(path, None)
            elif k is not None:
                clean[path] = k
    tmp = cache_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(clean, f, indent=0, sort_keys=True)
    os.replace(tmp, cache_path)

    checked = "%d source(s), %d analysed now, %d unchanged since clean" % (len(entries), len(todo),
                                                                             len(entries) - len(todo))
    if findings or failed:
        print("\n".join(sorted(findings)))
        print("clang-tidy: %d finding(s) in %d source(s); %s" % (len(findings), failed, checked))
        return 1
    print("clang-tidy: no finding; " + checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
