"""morvane's command line, without a display: --version and --help answer with one line and
status 0; anything else is refused with a short French usage and status 2; a start without a
display that answers says so in French and ends with status 1, where Qt would abort. None of
them opens a window, touches the folder or waits for a display."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import temporary_folder  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
VERSION = os.environ["MORVANE_VERSION"]

USAGE = "Utilisation : morvane [--help | --version]\n"


class CommandLine(unittest.TestCase):
    def run_morvane(self, *args, **display):
        folder = temporary_folder(self, "morvane-cli-")
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                              "XDG_SESSION_TYPE")}
        env["LANG"] = "fr_FR.UTF-8"
        env.update(display)
        done = subprocess.run([MORVANE, *args], cwd=folder, env=env, capture_output=True,
                              text=True, timeout=10)
        self.assertEqual(os.listdir(folder), [])
        return done

    def test_answers(self):
        for args, out in (
                (["--version"], f"morvane {VERSION}\n"),
                (["--help"], "Utilisation : morvane [--help | --version] : ouvre dans une "
                             "fenêtre le fichier Morvane.mdb du dossier courant.\n")):
            with self.subTest(args=args):
                done = self.run_morvane(*args)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, out, ""))

    def test_refusals(self):
        for args, named in (
                (["--verbose"], "--verbose"),
                (["-h"], "-h"),
                (["Morvane.mdb"], "Morvane.mdb"),
                (["--version", "--help"], "--help"),
                (["--help", "en trop"], "en trop"),
                (["-platform", "offscreen"], "-platform")):
            with self.subTest(args=args):
                done = self.run_morvane(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr, f"morvane : option inconnue « {named} »\n{USAGE}")

    def test_no_display(self):
        runtime = temporary_folder(self, "morvane-cli-runtime-")
        # No X server listens on a display number this high.
        x11 = ":65000"
        for display, named in (
                ({}, "ni DISPLAY ni WAYLAND_DISPLAY ne nomme d'écran"),
                ({"DISPLAY": x11}, f"l'écran X « {x11} » de DISPLAY ne répond pas"),
                ({"WAYLAND_DISPLAY": "wayland-9", "XDG_RUNTIME_DIR": runtime},
                 f"l'écran Wayland « {runtime}/wayland-9 » de WAYLAND_DISPLAY n'existe pas"),
                ({"XDG_SESSION_TYPE": "wayland", "XDG_RUNTIME_DIR": runtime, "DISPLAY": x11},
                 f"l'écran X « {x11} » de DISPLAY ne répond pas et l'écran Wayland "
                 f"« {runtime}/wayland-0 » de WAYLAND_DISPLAY n'existe pas")):
            with self.subTest(display=display):
                done = self.run_morvane(**display)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertEqual(done.stderr,
                                 f"morvane : aucun écran trouvé ({named}). Morvane s'ouvre "
                                 "dans une fenêtre : lancez-le depuis une session graphique.\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
