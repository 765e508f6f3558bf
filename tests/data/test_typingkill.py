"""The real morvane process under Xvfb and openbox, killed with SIGKILL at random moments while
the user types steadily into the memo pad, as fast as a person does: what was typed more than a
second before the kill is in Morvane.mdb, whatever the length of the typing so far, and both
Morvane.mdb and the history of its texts are sound.

MORVANE_KILL_RUNS sets the number of kills (20), MORVANE_KILL_SEED the seed of their moments
(printed, so that a failing run can be played again)."""

import glob
import os
import random
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import SessionTest, make_database, memo1, temporary_folder  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]

KEYS_PER_SECOND = 7
# Longer than any typing before a kill, so that the typing never pauses.
TEXT = "le chat dort sur la table de la cuisine pendant que la pluie tombe dehors " * 2
STORED_WITHIN = 1.0


class TypingKilled(SessionTest):
    def type_until_killed(self, kill_after):
        """Types TEXT key by key into Mémo1 and kills the window `kill_after` seconds after the
        first key. Returns the keys sent, the moment each was sent, the moment of the kill."""
        folder = temporary_folder(self, "morvane-kill-")
        make_database(folder, MORVANE_DB)
        proc = self.session.start([MORVANE], folder, {"LANG": "C.UTF-8"})
        wid = self.session.window("Morvane Dorva", proc.pid)
        self.session.wait_active(wid)
        sent = []
        # The focus is in Mémo1 when the window opens.
        start = time.monotonic()
        deadline = start + kill_after
        for index, key in enumerate(TEXT):
            pause = min(start + index / KEYS_PER_SECOND, deadline) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            if time.monotonic() >= deadline:
                break
            self.session.xdotool("type", "--delay", "0", key)
            sent.append(time.monotonic())
        else:
            self.fail("the text ran out before the kill")
        proc.kill()
        killed = time.monotonic()
        proc.wait(10)
        # Both files sound: Morvane.mdb, and the history the window was writing beside it.
        histories = glob.glob(os.path.join(self.session.env["XDG_DATA_HOME"], "morvane",
                                           "history-*.sqlite"))
        for path in [os.path.join(folder, "Morvane.mdb")] + histories:
            db = sqlite3.connect(path)
            try:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok", path)
            finally:
                db.close()
        self.histories.update(histories)
        stored = memo1(folder) or ""
        return stored, sent, killed

    def test_kill_while_typing_loses_no_key_older_than_a_second(self):
        self.histories = set()
        runs = int(os.environ.get("MORVANE_KILL_RUNS", "20"))
        seed = int(os.environ.get("MORVANE_KILL_SEED", str(random.randrange(1 << 32))))
        moments = random.Random(seed)
        lost = []
        oldest = []
        for _ in range(runs):
            stored, sent, killed = self.type_until_killed(moments.uniform(1.5, 6.0))
            typed = TEXT[:len(sent)]
            self.assertTrue(typed.startswith(stored), f"stored {stored!r}, typed {typed!r}")
            lost.append(len(typed) - len(stored))
            oldest.append(killed - sent[len(stored)] if lost[-1] else 0.0)
        print(f"seed {seed}: {sum(lost)} characters lost over {runs} kills while typing "
              f"{KEYS_PER_SECOND} keys a second, per kill {lost}; the oldest lost key "
              f"{max(oldest):.2f} s before its kill", file=sys.stderr)
        self.assertLessEqual(max(oldest), STORED_WITHIN, f"seed {seed}, ages {oldest}")
        # Each run's file has a history of its own, and at least some had begun writing it.
        self.assertTrue(self.histories)


if __name__ == "__main__":
    unittest.main(verbosity=2)
