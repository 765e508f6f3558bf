#pragma once

#include "tests/support/fixedclock.h"
#include "tests/support/scripteddialogs.h"
#include "tests/support/testdatabase.h"
#include "window/morvane.h"

#include <QDir>
#include <QObject>
#include <QTest>

#include <memory>

// What each test of the real window starts from, offscreen: a fresh Morvane.mdb from the
// program's schema in the current directory, where the window looks for it; dialogs that answer
// as scripted; a clock that reads what it is set to. The window's test classes derive from it,
// and QtTest runs its init() and cleanup() around each of their test functions.
namespace morvane::test {

class WindowTest : public QObject
{
    Q_OBJECT

protected:
    // Load, the opening of the data sources (unless `openData` is false), show, and the wait
    // for the window to be active and its Activate handler to be over, as the program starts.
    static bool startUp(window::Morvane &window, bool openData = true)
    {
        window.load();
        if (openData && !window.openDataSources())
            return false;
        window.show();
        return QTest::qWaitForWindowActive(&window)
               && QTest::qWaitFor([&] { return window.hasActivated(); }, 5000);
    }

    std::unique_ptr<TestDatabase> m_db;
    ScriptedDialogs m_dialogs;
    FixedClock m_clock;

private Q_SLOTS:
    void init()
    {
        m_db = std::make_unique<TestDatabase>();
        QVERIFY(QDir::setCurrent(m_db->dir()));
        // Recovery files go beside the test's database, never into the user's state folder.
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_db->dir() + QStringLiteral("/state")));
        m_dialogs = {};
    }

    void cleanup()
    {
        QDir::setCurrent(QDir::tempPath());
        m_db.reset();
    }
};

} // namespace morvane::test
