// The contact directory of the real window (offscreen) on 100,000 persons: the Activate
// handler (its name walk fills the list), "+" (the list rebuilt, a person begun) and opening
// the drop-down of the name list, each against a plain SQLite scan of the names in the same
// run. Prints the medians and their ratios; it fails only when the list is wrong, never on
// timing.

#include "bench/benchsupport.h"
#include "window/morvane.h"
#include "window/systemclock.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListView>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace morvane;
using namespace morvane::bench;

namespace {

constexpr int persons = 100000;
// An odd number, so each median is the middle one of five sorted times, with no averaging of two.
constexpr int rounds = 5;

// Stands in for the user: questions are answered at once with a fixed value, so no round waits for
// a click, and the texts of message() and notify() go to standard error, clear of the table on
// standard output.
class SilentDialogs final : public view::Dialogs
{
public:
    void message(const QString &text) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    }
    QString input(const QString &) override { return {}; }
    bool offerNewFile(const QString &) override { return false; }
    bool retryOrClose(const QString &) override { return false; }
    RecoveryChoice recoveryFailed(const QString &) override { return RecoveryChoice::Lose; }
    QString saveFileName(const QString &) override { return {}; }
    bool confirmLoss(const QString &) override { return true; }
    void notify(const QString &text) override { message(text); }
    void withdraw(const QString &) override {}
};

// Names of every kind the order has to handle: capitals and not, accents, equal names.
void fill(const QString &path)
{
    const QStringList first{"Émile", "anne", "Zoé", "Jean-Luc", "Ève", "marc", "Œdipe", "Léa"};
    const QStringList
        last{"Dupont", "d'Arcy", "Lefèvre", "martin", "Écuyer", "Östberg", "Nguyen", "O'Brien"};
    QList<QStringList> rows;
    // The fixed seed gives the same sequence of draws from one run to the next, so that figures
    // can be compared between runs.
    QRandomGenerator random(42);
    // With 8 last names, 8 first names and numbers from 0 to 49999 there are 3.2 million possible
    // names for 100,000 draws, which makes some equal names practically certain. The fax is a null
    // QString, which seedPersons() stores as Null.
    for (int i = 0; i < persons; ++i)
        rows << QStringList{QStringLiteral("%1 %2 %3")
                                .arg(last.at(int(random.bounded(last.size()))),
                                     first.at(int(random.bounded(first.size()))))
                                .arg(random.bounded(persons / 2)),
                            QStringLiteral("01 23 45 67 89"),
                            QStringLiteral("nom@exemple.fr"),
                            QString(),
                            QStringLiteral("06 12 34 56 78")};
    seedPersons(path, rows);
}

// Runs the event loop in short passes until the condition holds, and returns false after 30
// seconds. The limit is tested between passes, so a handler that is running is not interrupted.
bool waitFor(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Times the window's Activate handler: from the activation event to the activated() signal.
class ActivationTimer : public QObject
{
public:
    explicit ActivationTimer(window::Morvane &window)
    {
        // An event filter sees the event before the window does, so the clock is already running
        // when the window's own handling begins.
        window.installEventFilter(this);
        connect(&window, &window::Morvane::activated, this, [this] {
            elapsedMs = double(timer.nsecsElapsed()) / 1e6;
        });
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        // A timer that was started stays valid, so a later activation does not restart the
        // measurement.
        if (event->type() == QEvent::WindowActivate && !timer.isValid())
            timer.start();
        // Returning false lets the event go on to the window; true would swallow the activation
        // being timed.
        return false;
    }
    QElapsedTimer timer;
    // Stays negative until activated() arrives, which main() takes as a failed activation.
    double elapsedMs = -1;
};

double openDropDown(QComboBox *combo)
{
    QAbstractItemView *view = combo->view();
    const double ms = timed([&] {
        combo->showPopup();
        waitFor([&] { return view->isVisible(); });
        // One more pass, still inside the timing, so that events left pending once the view is
        // visible are counted too.
        QCoreApplication::processEvents();
    });
    combo->hidePopup();
    // Closing is outside the measured time, but is waited for so that the next opening starts from
    // a closed list.
    waitFor([&] { return !view->isVisible(); });
    return ms;
}

bool listIsWhole(const QComboBox *combo, const char *after)
{
    if (combo->count() == persons)
        return true;
    std::fprintf(stderr,
                 "after %s the list holds %d names, not %d\n",
                 after,
                 combo->count(),
                 persons);
    return false;
}

QtMessageHandler defaultHandler = nullptr;

// The offscreen platform says so each time the drop-down opens; the figures are what matters.
void quietPlatform(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text.startsWith(QLatin1String("This plugin does not support")))
        return;
    if (defaultHandler)
        defaultHandler(type, context, text);
}

} // namespace

int main(int argc, char *argv[])
{
    // Must come before the QApplication, which picks its platform when constructed. A platform
    // already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    defaultHandler = qInstallMessageHandler(quietPlatform);
    QApplication app(argc, argv);
    QTemporaryDir dir;
    fill(dir.filePath(QStringLiteral("Morvane.mdb")));
    // The window is handed no path to the database, so its directory is made the current one
    // first.
    QDir::setCurrent(dir.path());

    SilentDialogs dialogs;
    window::SystemClock clock;
    std::vector<double> scan, activation, plus, dropDown, dropDownFirst, dropDownUneven;
    for (int round = 0; round < rounds; ++round) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                        QStringLiteral("scan"));
            db.setDatabaseName(dir.filePath(QStringLiteral("Morvane.mdb")));
            bench::checkOpen(db);
            scan.push_back(timed([&] {
                QSqlQuery query(db);
                query.setForwardOnly(true);
                check(query.exec(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers")),
                      query);
                QStringList names;
                while (query.next())
                    names << query.value(0).toString();
                if (names.size() != persons)
                    std::exit(1);
            }));
            db.close();
        }
        // The connection may be removed here because the block above has already destroyed the
        // query and the database handle that used it.
        QSqlDatabase::removeDatabase(QStringLiteral("scan"));

        window::Morvane window(dialogs, clock);
        const view::Controls &c = window.controls();
        // Has to exist before show(), or the first activation could pass unseen.
        ActivationTimer activationTimer(window);
        window.load();
        if (!window.openDataSources())
            return 1;
        window.show();
        if (!waitFor([&] { return window.hasActivated(); }) || activationTimer.elapsedMs < 0) {
            std::fprintf(stderr, "the window was not activated\n");
            return 1;
        }
        activation.push_back(activationTimer.elapsedMs);
        if (!listIsWhole(c.choixNom, "activation"))
            return 1;

        // Both openings come before "+" rebuilds the list. They are recorded apart, so work done
        // for the first alone does not blur the second.
        dropDownFirst.push_back(openDropDown(c.choixNom));
        dropDown.push_back(openDropDown(c.choixNom));

        // click() runs directly connected slots before it returns, so their work falls within the
        // timing.
        plus.push_back(timed([&] { c.nouveau->click(); }));
        if (!listIsWhole(c.choixNom, "\"+\""))
            return 1;

        // What the drop-down costs when every entry is measured on its own.
        if (auto *list = qobject_cast<QListView *>(c.choixNom->view())) {
            list->setUniformItemSizes(false);
            dropDownUneven.push_back(openDropDown(c.choixNom));
        }
        window.close();
    }

    const double base = median(scan);
    std::printf("%d persons, median of %d rounds (ms)\n", persons, rounds);
    std::printf("%-44s %9s %9s\n", "case", "ms", "ratio");
    const auto line = [base](const char *name, const std::vector<double> &times) {
        // The uneven case has no times when the view is not a QListView, and median() must not be
        // given an empty vector.
        if (times.empty())
            return;
        // A scan of 40 ms and an activation of 100 ms would print a ratio of 2.50x.
        std::printf("%-44s %9.1f %8.2fx\n", name, median(times), median(times) / base);
    };
    line("plain SQLite scan of the names (baseline)", scan);
    line("Activate handler (name walk, MoveFirst)", activation);
    line("\"+\" (list rebuilt, person begun)", plus);
    line("drop-down opened, first time", dropDownFirst);
    line("drop-down opened again", dropDown);
    line("drop-down opened, entries not uniform", dropDownUneven);
    return 0;
}
