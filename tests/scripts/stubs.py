"""A fake Debian for the install step: apt-get, dpkg-query, sudo and id
replaced by stubs on a PATH that holds nothing else but the few tools the
scripts use, so that no real package manager can be reached.

The stubs keep their state in files of one folder:
  installed    packages dpkg-query reports as installed, one a line
  removed      packages it reports as removed (config files left)
  calls        every apt-get, sudo, cmake and ctest call: "NAME ARGS..."
  queries      every dpkg-query call
Set in the environment: STUB_UID (what `id -u` says), STUB_APT_FAIL=update
or install (that apt-get step fails), STUB_APT_NOOP=1 (install succeeds but
installs nothing).
"""
import os
import shutil
import subprocess
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Tools the scripts run besides the stubbed ones.
REAL_TOOLS = ["awk", "grep", "env", "cat", "sed", "dirname", "nproc", "tr", "seq", "sleep", "mktemp", "rm",
              "od", "head", "setsid", "kill", "printf", "mkdir"]

DPKG_QUERY = r"""#!/bin/bash
# dpkg-query -W -f=FORMAT PACKAGE...: like the real one, it exits 1 when any
# package is unknown while still printing the others.
echo "dpkg-query $*" >>"$STUB_STATE/queries"
status=0
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  if grep -qxF "$p" "$STUB_STATE/installed" 2>/dev/null; then
    echo "$p install ok installed"
  elif grep -qxF "$p" "$STUB_STATE/removed" 2>/dev/null; then
    echo "$p deinstall ok config-files"
  else
    echo "dpkg-query: no packages found matching $p" >&2
    status=1
  fi
done
exit $status
"""

APT_GET = r"""#!/bin/bash
echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}]" >>"$STUB_STATE/calls"
step=$1
if [ "${STUB_APT_FAIL:-}" = "$step" ]; then
  echo "E: stub failure of apt-get $step" >&2
  exit 100
fi
if [ "$step" = install ] && [ -z "${STUB_APT_NOOP:-}" ]; then
  for p in "$@"; do
    case "$p" in install | -*) ;; *) echo "$p" >>"$STUB_STATE/installed" ;; esac
  done
fi
echo "apt-get $step done"
"""

SUDO = r"""#!/bin/bash
echo "sudo $*" >>"$STUB_STATE/calls"
exec "$@"
"""

ID = r"""#!/bin/bash
if [ "${1:-}" = -u ]; then echo "${STUB_UID:-0}"; else echo "uid=${STUB_UID:-0}"; fi
"""

def recorder(name):
    """A stub that records its call; STUB_<NAME>_STATUS sets its exit status."""
    return ('#!/bin/bash\necho "%s $*" >>"$STUB_STATE/calls"\nexit ${STUB_%s_STATUS:-0}\n'
            % (name, name.upper().replace("-", "_")))


def deps_packages(name):
    """The package list NAME of scripts/deps.sh."""
    out = subprocess.run(["bash", "-c", '. scripts/deps.sh; printf "%s\\n" "${' + name + '[@]}"'],
                         cwd=REPO, check=True, capture_output=True, text=True).stdout
    return [p for p in out.split("\n") if p]


class FakeDebian:
    def __init__(self, installed, with_sudo=False, recorders=()):
        self.dir = tempfile.mkdtemp(prefix="kvx-stub-")
        self.bin = os.path.join(self.dir, "bin")
        self.state = os.path.join(self.dir, "state")
        os.mkdir(self.bin)
        os.mkdir(self.state)
        for tool in REAL_TOOLS:
            path = shutil.which(tool)
            if path:
                os.symlink(os.path.realpath(path), os.path.join(self.bin, tool))
        self._write("dpkg-query", DPKG_QUERY)
        self._write("apt-get", APT_GET)
        self._write("id", ID)
        if with_sudo:
            self._write("sudo", SUDO)
        for name in recorders:
            self._write(name, recorder(name))
        with open(os.path.join(self.state, "installed"), "w") as f:
            f.write("".join(p + "\n" for p in installed))
        open(os.path.join(self.state, "calls"), "w").close()

    def _write(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def mark_removed(self, packages):
        with open(os.path.join(self.state, "removed"), "a") as f:
            f.write("".join(p + "\n" for p in packages))

    def env(self, **extra):
        env = {"PATH": self.bin, "STUB_STATE": self.state, "HOME": self.dir, "LANG": "C"}
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def calls(self, prefix=""):
        with open(os.path.join(self.state, "calls")) as f:
            return [line.rstrip("\n") for line in f if line.startswith(prefix)]

    def queries(self):
        path = os.path.join(self.state, "queries")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.rstrip("\n") for line in f]

    def installed(self):
        with open(os.path.join(self.state, "installed")) as f:
            return [line.strip() for line in f if line.strip()]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)
