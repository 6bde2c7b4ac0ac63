#!/usr/bin/env python3
"""The plugin's imports from the host SDK: only the documented surface.

Usage: sdk_imports_check.py PLUGIN.so SDK_LIBRARY.so...

Lists the plugin's undefined dynamic symbols (nm -D --undefined-only -C) and
fails, naming each one, when a symbol in the kvx namespace, or one that an
SDK library defines, is not on the list a real Kavix host offers.
"""
import subprocess
import sys

# Function names (the demangled text before the argument list).
ALLOWED = {
    "kvx::registerPlugin",
    "kvx::unregisterPlugin",
    "kvx::configInstance",
    "kvx::logName[abi:cxx11]",
    "kvx::logName",
    "makeJsonDefault",
    "kvx::WebApiBasic::apiRegist",
    "kvx::MqttClient::Subscribe",
    "kvx::MqttClient::PublishMessage",
    "kvx::ThreadPool::ThreadPool",
    "kvx::ThreadPool::~ThreadPool",
    "kvx::ThreadPool::start",
}


def symbols(*args):
    """Demangled dynamic symbol names, as nm -D -C prints them."""
    out = subprocess.run(["nm", "-D", "-C", *args], check=True, capture_output=True, text=True).stdout
    # "                 U name(args)" or "0000000000001234 T name(args)"
    return [line[19:].split("@")[0].strip() for line in out.splitlines() if len(line) > 19]


def function_name(demangled):
    """'kvx::ThreadPool::start(std::function<void ()>)' -> 'kvx::ThreadPool::start'."""
    depth = 0
    for i, c in enumerate(demangled):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0:
            return demangled[:i]
    return demangled


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    plugin, sdk = sys.argv[1], sys.argv[2:]
    from_sdk = set()
    for library in sdk:
        from_sdk |= set(symbols("--defined-only", library))
    wrong = []
    seen = []
    for name in symbols("--undefined-only", plugin):
        if "kvx::" not in name and name not in from_sdk:
            continue
        seen.append(name)
        if function_name(name) not in ALLOWED:
            wrong.append(name)
    for name in seen:
        print("imported from the SDK: " + name)
    if wrong:
        for name in wrong:
            print("NOT ON THE DOCUMENTED SURFACE: " + name, file=sys.stderr)
        print("%d import(s) from the SDK beyond what a Kavix host offers; carry it in the plugin, or offer it "
              "through KavixPluginExtras" % len(wrong), file=sys.stderr)
        return 1
    if not seen:
        print("no SDK import found at all: is this the plugin?", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
