"""The sync's user units, installed into a prefix, are where `systemd --user` looks for them,
and the service starts the morvane-db of that same prefix.

Each case installs the build into a prefix of a throw-away home folder and asks
systemd-analyze for the user unit search path of that home.

usage: test_systemd_units.py BUILD_DIR
"""

import os
import shlex
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(1)
UNITS = ("morvane-sync.service", "morvane-sync.timer")


def unit_paths(home, data_dirs):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    if data_dirs:
        env["XDG_DATA_DIRS"] = os.pathsep.join(data_dirs)
    done = subprocess.run(["systemd-analyze", "--user", "unit-paths"], env=env,
                          capture_output=True, text=True, check=True)
    return [os.path.realpath(line) for line in done.stdout.split()]


def exec_start(service):
    with open(service, encoding="utf-8") as f:
        for line in f:
            if line.startswith("ExecStart="):
                return shlex.split(line[len("ExecStart="):])
    raise AssertionError(f"{service} has no ExecStart")


class SystemdUnits(unittest.TestCase):
    def check_prefix(self, prefix_in_home, data_dirs_in_prefix):
        with tempfile.TemporaryDirectory(prefix="morvane-units-") as home:
            prefix = os.path.join(home, prefix_in_home)
            done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            data_dirs = [os.path.join(prefix, d) for d in data_dirs_in_prefix]
            if data_dirs:
                data_dirs += ["/usr/local/share", "/usr/share"]
            searched = unit_paths(home, data_dirs)
            found = [d for d in searched if all(os.path.isfile(os.path.join(d, u)) for u in UNITS)]
            self.assertTrue(found, f"no folder of the user unit path holds {UNITS}: {searched}")
            argv = exec_start(os.path.join(found[0], "morvane-sync.service"))
            program = os.path.join(prefix, "bin", "morvane-db")
            self.assertEqual(argv, [program, "sync", "--if-idle"])
            self.assertTrue(os.access(program, os.X_OK), program)

    def test_home_prefix(self):
        # `cmake --install build --prefix ~/.local`: systemd looks in ~/.local/share/systemd/user.
        self.check_prefix(".local", [])

    def test_other_prefix(self):
        # Any other prefix whose share/ is among the data folders (XDG_DATA_DIRS), as
        # /usr/local's is by default: the units are in its share/systemd/user.
        self.check_prefix("opt/morvane", ["share"])


if __name__ == "__main__":
    unittest.main()
