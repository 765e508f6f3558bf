"""What the tests that drive the real window share: a private X session (Xvfb, a session bus and
openbox, each started here and ended by its process group), a test class that owns one and ends
it even when its own set-up fails, folders that go with the test that made them, the wait for a
condition, and the program's controls as a screen reader reads them over AT-SPI.

Run as a program, `xsession.py COMMAND [ARGUMENT...]` runs COMMAND in such a session, once
openbox serves requests, with DISPLAY and DBUS_SESSION_BUS_ADDRESS naming it, ends the session
when the command ends and exits with the command's status: the benchmarks of the real window
start their programs in the session the tests use."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

# The session bus may start these on demand, and nothing else: a service that cannot work in a
# bare test session (a keyring waiting to be unlocked, a portal) would otherwise be started by
# the first call that names it, which then waits D-Bus's 25 seconds for an answer. A test that
# needs another service starts it itself.
ACTIVATABLE = {
    "org.a11y.Bus": "/usr/libexec/at-spi-bus-launcher",
}


def wait_for(predicate, what, timeout=10.0, interval=0.05):
    """The first true value of predicate(), asked until `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def temporary_folder(owner, prefix):
    """A new folder, removed with everything in it once `owner` ends: a test, or a test class
    (after its last test, or at once if its set-up fails)."""
    path = tempfile.mkdtemp(prefix=prefix)
    if isinstance(owner, type):
        owner.addClassCleanup(shutil.rmtree, path, ignore_errors=True)
    else:
        owner.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def _running(pid):
    """False once `pid` has ended, a zombie not yet reaped included."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def _tail(path, lines=60):
    if not path:
        return "(not kept)"
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:]) or "(empty)"
    except OSError as error:
        return f"({error})"


def _stacks(pid):
    """Every thread's stack of a live process, as gdb reads them."""
    if not _running(pid):
        return "(ended)"
    try:
        done = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                              capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"(gdb: {error})"
    return "\n".join(line for line in done.stdout.splitlines()
                     if line.startswith(("Thread", "#"))) or done.stderr


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def end_session(procs, folder):
    """Ends the processes a session started, the last started first, each with the process
    group it leads (what a session bus started on demand included), then removes its folder."""
    for proc in reversed(procs):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for number in (signal.SIGTERM, signal.SIGKILL):
            if not _group_alive(proc.pid):
                break
            try:
                os.killpg(proc.pid, number)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + 5
            while _group_alive(proc.pid) and time.monotonic() < deadline:
                time.sleep(0.02)
    shutil.rmtree(folder, ignore_errors=True)


def bus_config(folder):
    """A session bus configuration like Debian's, but for the services of ACTIVATABLE alone."""
    services = os.path.join(folder, "dbus-services")
    os.mkdir(services)
    for name, program in ACTIVATABLE.items():
        with open(os.path.join(services, name + ".service"), "w") as f:
            f.write(f"[D-BUS Service]\nName={name}\nExec={program}\n")
    path = os.path.join(folder, "session.conf")
    with open(path, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
    return path


def line_told(spawn, argv):
    """Starts, through `spawn`, the program `argv(fd)` that writes a line on its descriptor
    `fd` once it is ready (Xvfb's display, the session bus's address): that line, stripped,
    or an empty text if the program ended first."""
    read_end, write_end = os.pipe()
    with os.fdopen(read_end) as f:
        try:
            spawn(argv(write_end), pass_fds=(write_end,))
        finally:
            os.close(write_end)
        return f.readline().strip()


def start_bus(spawn, argv=None):
    """A session bus started through `spawn`, of the configuration `argv` names (the
    default: --session); its address."""
    address = line_told(spawn, lambda fd: ["dbus-daemon", "--nofork", f"--print-address={fd}",
                                           *(argv or ["--session"])])
    if not address:
        raise AssertionError("the session bus did not start")
    return address


def private_session_folder(prefix, runtime_name):
    """A new folder private to the user, holding a runtime folder (named `runtime_name`) and a
    home, and the environment of a session there: the XDG folders in that home, and nothing of
    the caller's display, bus or platform choice. Returns the folder, the runtime folder, the
    home and the environment."""
    folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(folder, 0o700)
    runtime = os.path.join(folder, runtime_name)
    home = os.path.join(folder, "home")
    os.mkdir(runtime, 0o700)
    os.mkdir(home, 0o700)
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                          "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS")}
    env.update(XDG_RUNTIME_DIR=runtime, HOME=home,
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_STATE_HOME=os.path.join(home, ".local", "state"))
    return folder, runtime, home, env


class PrivateSession:
    """What a session of the tests' own does with what it starts: `with` runs _start() and,
    at its end or once _start() fails, ends every process started by _spawn(), the last
    first, and removes its folder. A subclass sets `procs`, `folder` and `env` first."""

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        end_session(self.procs, self.folder)

    def _start(self):
        raise NotImplementedError

    def _spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=self.env, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc


class XSession(PrivateSession):
    """Its own X server, session bus and window manager, and its own home: nothing it starts
    shares a folder, a lock or a cache with another session or with the user's own."""

    def __init__(self, width=1280, height=1024, window_manager=True, debug_log=True):
        self.window_manager = window_manager
        # openbox's debugging log, which a window that does not show prints; a benchmark goes
        # without, since openbox writes it at every event.
        self.debug_log = debug_log
        self.size = f"{width}x{height}x24"
        self.procs = []
        self.logs = {}  # the standard error of each program start() started, by process id
        self.wm = None
        # Short names: the window's socket in the runtime folder must fit a socket address.
        self.folder, self.runtime, self.home, self.env = private_session_folder("morvane-x-", "r")
        self.env.pop("SESSION_MANAGER", None)

    def _start(self):
        # Xvfb picks a free display itself and tells which: tests started together never
        # meet on one server.
        number = line_told(self._spawn, lambda fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0",
                                                    self.size, "-nolisten", "tcp", "-noreset"])
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = f":{number}"
        self.env["DISPLAY"] = self.display
        wait_for(lambda: self._quiet(["xdpyinfo"]), "Xvfb", 15)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(
            self._spawn, [f"--config-file={bus_config(self.folder)}"])
        if self.window_manager:
            self._start_window_manager()

    def _start_window_manager(self):
        # Its debugging log says which requests it met and which windows it managed.
        with open(os.path.join(self.folder, "openbox.log"), "wb") as log:
            self.wm = self._spawn(self.window_manager_command(), stdout=log,
                                  stderr=subprocess.STDOUT)

        def running():
            if not _running(self.wm.pid):
                raise AssertionError(f"openbox ended while starting\n"
                                     f"{_tail(os.path.join(self.folder, 'openbox.log'))}")
            return self.window_manager_ready()
        wait_for(running, "openbox", 30)

    def window_manager_command(self):
        return ["openbox", "--sm-disable"] + (["--debug"] if self.debug_log else []) + [
            "--startup", f"touch {os.path.join(self.folder, 'openbox-running')}"]

    def window_manager_ready(self):
        """Whether openbox serves requests. Its check window (_NET_SUPPORTING_WM_CHECK) is set
        before it has finished starting, and openbox 3.6 moves the requests that reach it
        meanwhile into a queue of its own that its event loop does not look at: a window mapped
        then stays unmapped until some other event reaches openbox. Only the command of
        --startup, run as openbox is about to enter its event loop, tells it is ready."""
        return os.path.exists(os.path.join(self.folder, "openbox-running"))

    def start(self, argv, cwd, extra_env=None, **popen):
        """Starts a program in the session, ended with it; SIGINT and SIGQUIT are given back
        their default handling, which a background start would have left ignored. Its standard
        output goes nowhere and its standard error to a file of the session, which a window
        that does not show prints, unless `popen` says otherwise."""
        env = dict(self.env)
        env.update(extra_env or {})
        popen.setdefault("stdout", subprocess.DEVNULL)
        log = None
        if "stderr" not in popen:
            log = os.path.join(self.folder, f"stderr-{len(self.procs)}.txt")
            popen["stderr"] = open(log, "wb")
        try:
            proc = subprocess.Popen(["env", "--default-signal=INT,QUIT"] + argv, cwd=cwd,
                                    env=env, start_new_session=True, **popen)
        finally:
            if log:
                popen["stderr"].close()
        if log:
            self.logs[proc.pid] = log
        self.procs.append(proc)
        return proc

    def output(self, argv, check=False):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, check=check)
        return done.stdout

    def xdotool(self, *args):
        # A UTF-8 locale, else xdotool refuses the bytes of a character outside ASCII.
        done = subprocess.run(["xdotool", *args], env=dict(self.env, LC_ALL="C.UTF-8"),
                              capture_output=True, text=True, check=True)
        return done.stdout.strip()

    def bind_characters(self, characters):
        """Gives each character of `characters` outside the keyboard's map a free key of its
        own, before the programs that will read it start. xdotool types a character the map
        lacks by remapping a key for that one stroke and back: the program that reads the
        stroke under the map of before loses it, or the one after it."""
        table = self.output(["xmodmap", "-pke"], check=True).splitlines()
        mapped = {part for line in table for part in line.split("=", 1)[-1].split()}
        free = [line.split()[1] for line in table
                if line.startswith("keycode") and line.split("=", 1)[-1].strip() == ""]
        wanted = sorted({c for c in characters if ord(c) > 127
                         and f"U{ord(c):04X}" not in mapped})
        if len(wanted) > len(free):
            raise AssertionError(f"no free key left for {wanted[len(free):]}")
        for key, c in zip(free, wanted):
            keysym = f"U{ord(c):04X}"
            self.output(["xmodmap", "-e", f"keycode {key} = {keysym} {keysym}"], check=True)

    def window(self, name, pid=None, timeout=60):
        """The id of a visible window whose title is exactly `name`, of process `pid` when
        given (a window that does not tell its process, as xmessage's, is taken by its name).
        The wait is long because a loaded machine (a sanitizer build beside) can take many
        seconds to map a window; a process that has ended fails it at once."""
        def found():
            if pid and not _running(pid):
                raise AssertionError(f"process {pid} ended before showing {name!r}\n"
                                     f"{self.report(pid)}")
            ids = self.output(["xdotool", "search", "--onlyvisible", "--name",
                               f"^{name}$"]).split()
            if pid:
                ids = [wid for wid in ids if self.output(["xdotool", "getwindowpid", wid])
                       .strip() in ("", str(pid))]
            return ids[0] if ids else None
        try:
            return wait_for(found, f"a window named {name!r}", timeout, 0.1)
        except AssertionError as error:
            if "timed out" in str(error):
                raise AssertionError(f"no window named {name!r}\n{self.report(pid)}") from None
            raise

    def report(self, pid=None):
        """What tells why a window did not show: the X tree, each window's map state and
        properties, the window manager's state and log, and the program's standard error and
        threads' stacks (and the window manager's)."""
        parts = []

        def section(title, text):
            parts.append(f"---- {title}\n{text.rstrip()}")

        section("the root window's children (xwininfo -root -children)",
                self.output(["xwininfo", "-root", "-children"]))
        section("root window properties (xprop -root)", self.output(["xprop", "-root"]))
        if pid:
            for wid in self.output(["xdotool", "search", "--pid", str(pid)]).split():
                section(f"window {wid} of process {pid}",
                        self.output(["xwininfo", "-id", wid, "-wm"])
                        + self.output(["xprop", "-id", wid]))
        if self.wm:
            alive = "running" if _running(self.wm.pid) else f"ended ({self.wm.poll()})"
            section(f"openbox (process {self.wm.pid}, {alive}), its log",
                    _tail(os.path.join(self.folder, "openbox.log")))
            section("openbox's threads", _stacks(self.wm.pid))
        if pid:
            section(f"standard error of process {pid}", _tail(self.logs.get(pid)))
            section(f"threads of process {pid}", _stacks(pid))
        ended = next((proc for proc in self.procs if proc.pid == pid and
                      proc.poll() is not None), None)
        if ended:
            section(f"process {pid}", f"ended with status {ended.returncode}")
        elif self.wm and pid:
            # A window manager that left a request unread wakes for any event it receives.
            self.output(["xprop", "-root", "-f", "_MORVANE_TEST_WAKE", "8s", "-set",
                         "_MORVANE_TEST_WAKE", "1"])
            time.sleep(2)
            shown = self.output(["xdotool", "search", "--onlyvisible", "--pid", str(pid)])
            section("once the window manager received an event (a root property changed)",
                    f"visible windows of process {pid}: {shown.split() or 'none'}")
        return "\n".join(parts)

    def runtime_file(self, folder, kind):
        """Where the window on `folder`'s Morvane.mdb keeps its `kind` ("socket" or "lock") in
        the session's runtime folder: named after the file's real path, links resolved."""
        digest = hashlib.sha256(os.path.realpath(os.path.join(folder, "Morvane.mdb"))
                                .encode()).hexdigest()[:32]
        return os.path.join(self.runtime, f"morvane-{digest}.{kind}")

    def wait_active(self, wid, timeout=10):
        wait_for(lambda: self.output(["xdotool", "getactivewindow"]).strip() == wid,
                 f"window {wid} active", timeout)

    def _quiet(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True).returncode == 0


class Accessibility:
    """The programs of one session as a screen reader reads them, through pyatspi. pyatspi
    binds itself to the first session bus it meets, once per process: a test script uses it in
    one session only."""

    def __init__(self, session):
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = session.env["DBUS_SESSION_BUS_ADDRESS"]
        # Without X (a Wayland session), the bus is found through the session bus alone.
        if "DISPLAY" in session.env:
            os.environ["DISPLAY"] = session.env["DISPLAY"]
        else:
            os.environ.pop("DISPLAY", None)
        import pyatspi
        self.pyatspi = pyatspi

    def application(self, pid):
        """The application of process `pid` once it shows something (GTK's bridge registers an
        empty second one with the same process id), or None."""
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid and app.childCount:
                    return app
            except Exception:
                continue
        return None

    def wait_application(self, pid, timeout=20):
        return wait_for(lambda: self.application(pid),
                        "the application on the accessibility bus", timeout, 0.2)

    def descendants(self, node, skip_lists=True):
        """Every accessible below `node`, depth first; the entries of the combo boxes' lists
        left out unless asked for."""
        found = []

        def walk(parent):
            for i in range(parent.childCount):
                child = parent.getChildAtIndex(i)
                if child is None or (skip_lists and child.getRole() == self.pyatspi.ROLE_LIST):
                    continue
                found.append(child)
                walk(child)
        walk(node)
        return found

    def controls(self, pid, timeout=20):
        return self.descendants(self.wait_application(pid, timeout))

    def named(self, pid, name, role, timeout=10):
        return wait_for(lambda: next((n for n in self.controls(pid)
                                      if n.name == name and n.getRole() == role), None),
                        f"{name!r}", timeout, 0.1)

    def buttons(self, pid, within=None):
        """The push buttons of process `pid` by name (only those of its dialogs when `within`
        is ROLE_DIALOG), or None while it shows none."""
        app = self.application(pid)
        if app is None:
            return None
        roots = [app]
        if within is not None:
            roots = [w for w in (app.getChildAtIndex(i) for i in range(app.childCount))
                     if w is not None and w.getRole() == within]
        found = {}
        for root in roots:
            for node in self.descendants(root, skip_lists=False):
                if node.getRole() == self.pyatspi.ROLE_PUSH_BUTTON:
                    found[node.name] = node
        return found or None


class SessionTest(unittest.TestCase):
    """A test class with an X session of its own, started before its first test and ended after
    its last, or at once when its set-up fails: set_up_session() starts what the class needs
    in it, and whatever it starts through the session ends with it."""

    window_manager = True
    accessible = False  # whether the class reads the programs over AT-SPI
    typed = ""  # the characters outside ASCII that its tests type with xdotool

    @classmethod
    def setUpClass(cls):
        cls.session = XSession(window_manager=cls.window_manager)
        # Registered before the session starts: one that fails halfway is ended too.
        cls.addClassCleanup(cls.session.__exit__, None, None, None)
        cls.session.__enter__()
        cls.session.bind_characters(cls.typed)
        if cls.accessible:
            cls.a11y = Accessibility(cls.session)
        cls.set_up_session()

    @classmethod
    def set_up_session(cls):
        pass


class NotesTest(SessionTest):
    """A session test whose every test has a folder of its own (`home`, named after `prefix`)
    holding `notes` (`folder`) with a new Morvane.mdb, and whose programs it starts outside the
    session, or that must not outlive the test, are listed in `started` and killed when it
    ends."""

    prefix = "morvane-notes-"

    def setUp(self):
        self.home = temporary_folder(self, self.prefix)
        self.folder = os.path.join(self.home, "notes")
        os.mkdir(self.folder, 0o700)
        make_database(self.folder, os.environ["MORVANE_DB_BIN"])
        self.started = []

    def tearDown(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)

    def start_again(self, folder, extra_env=None, timeout=30):
        """A second start of the program on `folder`, outside the session's care, run to its
        end: its status, its standard error and its process id."""
        proc = subprocess.Popen([os.environ["MORVANE_BIN"]], cwd=folder,
                                env=dict(self.session.env, **(extra_env or {})),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.started.append(proc)
        _, err = proc.communicate(timeout=timeout)
        return proc.returncode, err, proc.pid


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


def main(argv):
    if not argv:
        print("usage: xsession.py COMMAND [ARGUMENT...]", file=sys.stderr)
        return 2
    with XSession(debug_log=False) as session:
        return subprocess.run(argv, env=session.env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
