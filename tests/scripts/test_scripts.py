"""The scripts of the README, with the programs they drive stood in for by programs that record
that they ran, talk, and fail as each case says. scripts/test.sh, the one test command: a
failing step never keeps the steps that do not need it from running, the end names what failed
and what did not run, and the status is 1 whenever anything failed. scripts/run.sh without a
display: it explains first, builds without filling the terminal, and ends with the way to start
the window."""

import os
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import temporary_folder  # noqa: E402

SOURCE = os.environ["MORVANE_SOURCE_DIR"]

# Each stand-in appends its name and arguments to the record, and fails when its name (and,
# for ctest, the build it is given) is in MORVANE_TEST_FAIL.
STAND_IN = """#!/usr/bin/env bash
name={name}
for arg in "$@"; do case $arg in */build/ci) name="$name:ci";; */build/sanitize) name="$name:sanitize";; esac; done
[ {name} = build ] && name="$name:$1"
echo "$name" >> "$MORVANE_TEST_RECORD"
echo "sortie de $name"; echo "erreurs de $name" >&2
case " $MORVANE_TEST_FAIL " in *" $name "*) exit 1;; esac
exit 0
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def run_script(owner, script, failing):
    """Runs a copy of scripts/`script` in a tree of stand-ins, without a display; returns what
    it did and the stand-ins it ran, in order."""
    root = temporary_folder(owner, "morvane-scripts-")
    os.mkdir(os.path.join(root, "scripts"))
    shutil.copy(os.path.join(SOURCE, "scripts", script), os.path.join(root, "scripts"))
    for stand_in, name in (("install-deps.sh", "install"), ("build.sh", "build"),
                           ("check-style.sh", "style")):
        executable(os.path.join(root, "scripts", stand_in), STAND_IN.format(name=name))
    bin_folder = os.path.join(root, "bin")
    os.mkdir(bin_folder)
    executable(os.path.join(bin_folder, "ctest"), STAND_IN.format(name="ctest"))
    # What run.sh runs once built: morvane-db makes the demo's file.
    tool = os.path.join(root, "build", "release", "tools", "morvane-db")
    os.makedirs(os.path.dirname(tool))
    executable(tool, STAND_IN.format(name="init"))
    record = os.path.join(root, "record")
    open(record, "w").close()
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(PATH=bin_folder + os.pathsep + os.environ["PATH"], MORVANE_TEST_RECORD=record,
               MORVANE_TEST_FAIL=" ".join(failing), MORVANE_JOBS="2")
    done = subprocess.run(["bash", os.path.join(root, "scripts", script)], env=env,
                          capture_output=True, text=True, timeout=60)
    with open(record) as f:
        return root, done, f.read().split()


class TestCommand(unittest.TestCase):
    def run_command(self, failing):
        _, done, record = run_script(self, "test.sh", failing)
        return done, record

    def test_every_step_runs_and_the_end_names_what_failed(self):
        everything = ["install", "build:ci", "ctest:ci", "style:ci", "build:sanitize",
                      "ctest:sanitize"]
        for failing, ran, status, told in (
                ([], everything, 0, ["tout a réussi"]),
                (["ctest:ci"], everything, 1, ["ÉCHEC : tests de build/ci"]),
                (["ctest:ci", "style:ci"], everything, 1,
                 ["ÉCHEC : tests de build/ci", "ÉCHEC : vérifications du style"]),
                (["build:ci"], ["install", "build:ci", "build:sanitize", "ctest:sanitize"], 1,
                 ["ÉCHEC : construction de build/ci", "non lancé : tests de build/ci",
                  "non lancé : vérifications du style"]),
                (["build:sanitize"], everything[:5], 1,
                 ["ÉCHEC : construction de build/sanitize",
                  "non lancé : tests sous AddressSanitizer"]),
                (["ctest:sanitize"], everything, 1, ["ÉCHEC : tests sous AddressSanitizer"]),
                (["install"], ["install"], 1,
                 ["ÉCHEC : installation des paquets", "non lancé : tout le reste"])):
            with self.subTest(failing=failing):
                done, record = self.run_command(failing)
                self.assertEqual(record, ran)
                self.assertEqual(done.returncode, status, done.stderr)
                for words in told:
                    self.assertIn(f"test.sh : {words}", done.stderr)
                if status:
                    self.assertNotIn("tout a réussi", done.stderr)


class RunWithoutDisplay(unittest.TestCase):
    def test_explains_builds_in_a_log_and_says_how_to_start(self):
        for failing, ran in (([], ["install", "build:release", "init"]),
                             (["build:release"], ["install", "build:release"])):
            with self.subTest(failing=failing):
                root, done, record = run_script(self, "run.sh", failing)
                self.assertEqual(record, ran)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.splitlines()
                self.assertIn("il lui faut un écran", lines[0])
                log = os.path.join(root, "build", "run.log")
                self.assertIn(log, lines[0])
                with open(log) as f:
                    self.assertIn("sortie de build", f.read())
                if failing:
                    self.assertIn("a échoué", done.stderr)
                    self.assertEqual(lines[-1], "erreurs de build:release")
                else:
                    self.assertNotIn("de build", done.stderr)
                    self.assertEqual(lines[-1].strip(),
                                     f"cd {root}/demo && {root}/build/release/window/morvane")


class CheckFloors(unittest.TestCase):
    """scripts/check-floors.py refuses a folder's code outside morvane::<folder>, another
    folder's private header (_p.h), and a link that is not what the target's files include;
    it lets
    through what only looks like it: a string, a comment, forward declarations of another
    folder's classes, an alias, nesting inside the folder's own namespace."""

    FILES = {
        "calendar/moved.h": "namespace morvane::calendar::detail {\nint f();\n}\n",
        "calendar/wrong.h": "// namespace morvane::calendar\nnamespace morvane::weekly {\nint f();\n}\n",
        "data/bare.cpp": "namespace morvane {\nint g() { return 1; }\n}\n",
        "view/other.h": "namespace morvane::window {\nstruct Controls { int a; };\n}\n",
        "window/bare.cpp": "namespace morvane {\nint h() { return 2; }\n}\n",
        "window/form.h": "namespace morvane::window::form {\nint f();\n}\n",
        "sync/engine_p.h": "namespace morvane::sync::engine {\n}\n",
        "sync/engine.cpp": '#include "sync/engine_p.h"\n',
        "tools/command.cpp": '#include "sync/engine_p.h"\n',
        "sync/fine.h": (
            "namespace morvane::data {\nclass FileOwner;\n}\n"
            "namespace morvane {\nnamespace sync {\nnamespace {\n"
            "const char *s = \"namespace morvane::other {\";\n}\nnamespace vc = vcard;\n"
            "struct A { int b; };\n}\n}\n"
        ),
    }

    def check(self, files):
        """check-floors.py run on a tree of `files` (path: text) alone."""
        root = temporary_folder(self, "floors-")
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "check-floors.py"),
                               root], capture_output=True, text=True)

    def test_names_each_namespace_not_its_folders(self):
        run = self.check(self.FILES)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            "check-floors: calendar/wrong.h:2: namespace morvane::weekly in calendar/, which is "
            "morvane::calendar",
            "check-floors: data/bare.cpp:1: namespace morvane in data/, which is morvane::data",
            "check-floors: tools/command.cpp:1: sync/engine_p.h is private to sync/",
            "check-floors: view/other.h:1: namespace morvane::window in view/, which is "
            "morvane::view",
            "check-floors: window/bare.cpp:1: namespace morvane in window/, which is "
            "morvane::window",
        ])

    def test_refuses_definitions_at_global_scope(self):
        # Helpers in an anonymous namespace are still at global scope; a declaration, a Qt
        # macro's call, main() and definitions inside the folder's namespace are not faults.
        run = self.check({
            "history/loose.cpp": (
                "#include <QLoggingCategory>\n"
                "namespace {\n"
                "int helper() { return 1; }\n"
                "}\n"
                "static int count = 2;\n"
                "struct Shape {\n    int side;\n};\n"
                "class Forward;\n"
                "int declared(int);\n"
                "Q_LOGGING_CATEGORY(lcHistory, \"morvane.history\", QtWarningMsg)\n"
                "namespace morvane::history {\nnamespace {\nint inside() { return 3; }\n}\n}\n"
                "int main(int argc, char *argv[])\n{\n    return helper() + count;\n}\n"),
        })
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            f"check-floors: history/loose.cpp:{line}: a definition at global scope in history/, "
            "which is morvane::history" for line in (3, 5, 6)])

    # A small tree of folders with their CMakeLists.txt: contacts/ is sound (a private header
    # may include what only its sources need, and a comment names no library); the others
    # each link otherwise than they include.
    LINKS = {
        "data/CMakeLists.txt": "add_library(morvane_data STATIC d.cpp d.h)\n",
        "data/d.h": "",
        "calendar/CMakeLists.txt": "add_library(morvane_calendar STATIC c.h)\n",
        "calendar/c.h": "",
        "view/CMakeLists.txt": (
            "add_library(morvane_view STATIC v.h)\n"
            "target_link_libraries(morvane_view PRIVATE morvane_data)\n"),
        "view/v.h": '#include "data/d.h"\n',
        "weekly/CMakeLists.txt": (
            "add_library(morvane_weekly STATIC w.cpp w.h)\n"
            "target_link_libraries(morvane_weekly PUBLIC morvane_view morvane_calendar)\n"),
        "weekly/w.h": '#include "view/v.h"\n',
        "weekly/w.cpp": '#include "weekly/w.h"\n#include "calendar/c.h"\n#include "data/d.h"\n',
        "contacts/CMakeLists.txt": (
            "add_library(morvane_contacts STATIC k.cpp k.h k_p.h)\n"
            "target_link_libraries(morvane_contacts PUBLIC morvane_view # morvane_calendar\n"
            "    PRIVATE morvane_data)\n"),
        "contacts/k.h": '#include "view/v.h"\n',
        "contacts/k_p.h": '#include "data/d.h"\n',
        "contacts/k.cpp": '#include "contacts/k_p.h"\n',
        "window/CMakeLists.txt": (
            "add_executable(morvane main.cpp)\n"
            "target_link_libraries(morvane PRIVATE morvane_contacts morvane_calendar)\n"),
        "window/main.cpp": '#include "contacts/k.h"\n#include "view/v.h"\n',
    }

    def test_names_each_link_its_includes_do_not_draw(self):
        run = self.check(self.LINKS)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            "check-floors: view/CMakeLists.txt: morvane_view links morvane_data PRIVATE, but its "
            "header view/v.h:1 includes data/",
            "check-floors: weekly/CMakeLists.txt: morvane_weekly links morvane_calendar PUBLIC, "
            "but only its sources include calendar/ (weekly/w.cpp:2)",
            "check-floors: weekly/CMakeLists.txt: morvane_weekly includes data/ (weekly/w.cpp:3) "
            "but does not link morvane_data",
            "check-floors: window/CMakeLists.txt: morvane includes view/ (window/main.cpp:2) but "
            "does not link morvane_view",
            "check-floors: window/CMakeLists.txt: morvane links morvane_calendar but includes "
            "nothing of calendar/",
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
