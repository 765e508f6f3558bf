"""A private X session for tests that drive the real window: Xvfb, a D-Bus session bus and
openbox, each started here and ended by its PID."""

import os
import shutil
import signal
import subprocess
import tempfile
import time


def _running(pid):
    """False once `pid` has ended, a zombie not yet reaped included."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def end_session(procs, runtime):
    """Ends the processes a session started, the last started first, then removes its folder."""
    for proc in reversed(procs):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    shutil.rmtree(runtime, ignore_errors=True)


class XSession:
    def __init__(self, width=1280, height=1024, window_manager=True):
        self.window_manager = window_manager
        self.size = f"{width}x{height}x24"
        self.procs = []
        self.env = dict(os.environ)
        self.runtime = tempfile.mkdtemp(prefix="morvane-xdg-")
        os.chmod(self.runtime, 0o700)

    def __enter__(self):
        # Xvfb picks a free display itself and tells which: tests started together never
        # meet on one server.
        read_end, write_end = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size,
                     "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = f":{number}"
        self.env.update(DISPLAY=self.display, XDG_RUNTIME_DIR=self.runtime)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("QT_QPA_PLATFORM", None)
        self._wait(lambda: self._quiet(["xdpyinfo"]), "Xvfb")
        addr_r, addr_w = os.pipe()
        self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % addr_w],
                    pass_fds=(addr_w,))
        os.close(addr_w)
        with os.fdopen(addr_r) as f:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = f.readline().strip()
        if not self.window_manager:
            return self
        self._spawn(["openbox", "--sm-disable"])
        self._wait(lambda: "window id" in self.output(["xprop", "-root",
                                                       "_NET_SUPPORTING_WM_CHECK"]),
                   "openbox")
        return self

    def __exit__(self, *exc):
        end_session(self.procs, self.runtime)

    def start(self, argv, cwd, extra_env=None):
        """Starts a program in the session; SIGINT and SIGQUIT are given back their default
        handling, which a background start would have left ignored."""
        env = dict(self.env)
        env.update(extra_env or {})
        proc = subprocess.Popen(["env", "--default-signal=INT,QUIT"] + argv, cwd=cwd, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def output(self, argv, check=False):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, check=check)
        return done.stdout

    def xdotool(self, *args):
        return self.output(["xdotool", *args], check=True).strip()

    def window(self, name, pid=None, timeout=60):
        """The id of a visible window whose title is exactly `name`, of process `pid` when
        given (a window that does not tell its process, as xmessage's, is taken by its name).
        The wait is long because a loaded machine (a sanitizer build beside) can take many
        seconds to map a window; a process that has ended fails it at once."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if pid and not _running(pid):
                raise AssertionError(f"process {pid} ended before showing {name!r}")
            ids = self.output(["xdotool", "search", "--onlyvisible", "--name",
                               f"^{name}$"]).split()
            if pid:
                ids = [wid for wid in ids if self.output(["xdotool", "getwindowpid", wid])
                       .strip() in ("", str(pid))]
            if ids:
                return ids[0]
            time.sleep(0.1)
        raise AssertionError(f"no window named {name!r}")

    def wait_active(self, wid, timeout=10):
        self._wait(lambda: self.output(["xdotool", "getactivewindow"]).strip() == wid,
                   f"window {wid} active", timeout)

    def _spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def _quiet(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True).returncode == 0

    @staticmethod
    def _wait(predicate, what, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}")


def make_database(folder, morvane_db, memos=(), persons=()):
    """Morvane.mdb in `folder`, made by the program's own `morvane-db init`, with these memos
    (week, text) and persons (name, telephone)."""
    import sqlite3
    subprocess.run([morvane_db, "init", folder], check=True, capture_output=True)
    path = os.path.join(folder, "Morvane.mdb")
    db = sqlite3.connect(path)
    db.executemany("INSERT INTO mémo (Semaine, Commentaire) VALUES (?, ?)", memos)
    db.executemany("INSERT INTO personne (Nom_pers, Tph) VALUES (?, ?)", persons)
    db.commit()
    db.close()
    return path


def memo1(folder):
    """The memo pad's first area as stored in `folder`'s Morvane.mdb."""
    import sqlite3
    db = sqlite3.connect(os.path.join(folder, "Morvane.mdb"))
    try:
        return db.execute("SELECT mémo1 FROM Tableau_Mémo").fetchone()[0]
    finally:
        db.close()
