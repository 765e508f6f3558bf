"""Installs the build into a fresh prefix and uses it as a newcomer would: `morvane-db init`
in an empty home folder, then Morvane started as its menu entry starts it, in that folder,
until its window shows with its icon; closed as a user closes it, it must end with status 0.

usage: test_install_run.py BUILD_DIR VERSION APP_ID
"""

import os
import shlex
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xsession import XSession  # noqa: E402

INSTALLED = [
    "bin/morvane",
    "bin/morvane-db",
    "share/applications/morvane.desktop",
    "share/icons/hicolor/32x32/apps/morvane.png",
    "share/icons/hicolor/scalable/apps/morvane.svg",
    "share/metainfo/{app_id}.metainfo.xml",
    "share/man/man1/morvane.1.gz",
    "share/man/man1/morvane-db.1.gz",
    "share/doc/morvane/copyright",
    "share/doc/morvane/changelog.gz",
]


def run(argv, **kw):
    done = subprocess.run(argv, capture_output=True, text=True, **kw)
    print("$", " ".join(argv), "->", done.returncode)
    sys.stdout.write(done.stdout + done.stderr)
    return done


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    return entry


def wait_exit(proc, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            return proc.returncode
        time.sleep(0.05)
    raise AssertionError("morvane did not end after its window was closed")


def main():
    build, version, app_id = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="morvane-install-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        home = os.path.join(tmp, "home")
        os.mkdir(home)

        assert run(["cmake", "--install", build, "--prefix", prefix]).returncode == 0
        for relative in INSTALLED:
            path = os.path.join(prefix, relative.format(app_id=app_id))
            assert os.path.isfile(path), f"not installed: {path}"
        for program in ("morvane", "morvane-db"):
            assert os.access(os.path.join(prefix, "bin", program), os.X_OK), program

        # The metadata, the menu entry and the icons, as the installed tree holds them together.
        tree = run(["appstreamcli", "validate-tree", "--no-net", prefix])
        assert tree.returncode == 0, "appstreamcli validate-tree"

        bin_dir = os.path.join(prefix, "bin")
        env = dict(os.environ, HOME=home, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        tool = run(["morvane-db", "--version"], env=env, cwd=home)
        assert tool.stdout.strip() == f"morvane-db {version}", tool.stdout
        assert run(["morvane-db", "init"], env=env, cwd=home).returncode == 0
        assert os.path.isfile(os.path.join(home, "Morvane.mdb")), "morvane-db init made no file"

        # A menu starts the entry's command in the home folder, the entry giving no Path=.
        entry = desktop_entry(os.path.join(prefix, "share/applications/morvane.desktop"))
        assert "Path" not in entry, "the menu entry must not choose a folder"
        argv = shlex.split(entry["Exec"])
        assert argv == ["morvane"], entry["Exec"]

        with XSession() as x:
            proc = x.start(argv, cwd=home, extra_env={"HOME": home, "PATH": env["PATH"]})
            try:
                wid = x.window("Morvane Dorva", pid=proc.pid, timeout=30)
                print("window", wid, "mapped")
                icon = x.output(["xprop", "-id", wid, "_NET_WM_ICON"])
                assert "Icon (32 x 32)" in icon, "the window has no 32 x 32 icon: " + icon[:200]
                print("window icon: 32 x 32")
                subprocess.run(["wmctrl", "-i", "-c", wid], env=x.env, check=True)
                status = wait_exit(proc, 20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        assert status == 0, f"morvane ended with status {status}"
        print("morvane closed, status 0")


if __name__ == "__main__":
    main()
