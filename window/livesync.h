#pragma once

#include "peers/syncshared.h"
#include "view/controls.h"
#include "window/singlewindow.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace morvane {
namespace contacts {
class ContactDirectory;
}
namespace weekly {
class WeeklyMemoBook;
}
} // namespace morvane

namespace morvane::window {

// The window's part in a pass that another program makes over its file (peers/windowpass.h):
// before it, what was typed is stored; during it, what is typed is stored as always, each
// store in place first looking whether the pass changed the record (both write under SQLite's
// locking, and the pass leaves a record changed since it read it to its next pass); after it,
// or as soon as a store finds the record changed, the memo pad, the weekly memo and the
// person shown are read again where nothing was typed, a record typed into that the pass
// changed too keeps both texts, one the pass deleted comes back with the typing, and the name
// list holds the persons as the file now has them.
class PassPartner
{
public:
    PassPartner(const view::Controls &controls,
                weekly::WeeklyMemoBook &weekly,
                contacts::ContactDirectory &contacts);

    // Stores what was typed and watches the stores to come. Empty when done, else why not, in
    // French, without a final full stop.
    QString begin();
    // Shows the file as it now is.
    void end();

private:
    // Reads the source's record again and shows it as the pass left it.
    void follow(data::DataSource *source);
    // The steps of follow() for each source but the memo pad's.
    void followMemoBook(data::DataSource *source);
    void followPersons(data::DataSource *source);
    void refillNameList(QComboBox *list, bool personGone);
    void storeConflictCopy();

    const view::Controls &m_controls;
    weekly::WeeklyMemoBook &m_weekly;
    contacts::ContactDirectory &m_contacts;
};

// The requests on the window's socket (peers/windowpass.h). Several commands at once (a sync
// and a vCard import) are one pass for the window, which begins with the first and ends with
// the last; a command that ends without saying so ends its part all the same, since its
// process is watched.
class LiveSync final : public QObject
{
    Q_OBJECT

public:
    explicit LiveSync(PassPartner &partner, QObject *parent = nullptr);
    ~LiveSync() override;

    // "pass <pid>" from `peer`: the answer, "ready" or "refused <why>". Only a morvane-db of
    // this user that names itself takes part: anything else is refused.
    QByteArray begin(const QList<QByteArray> &arguments, const RequestPeer &peer);
    // "done <pid> <ok|failed> <cause> <message>": the answer, "ok" once the file is shown.
    QByteArray end(const QList<QByteArray> &arguments);
    bool inPass() const { return !m_passes.isEmpty(); }

Q_SIGNALS:
    // A command's pass is over; `cause` is one word naming a failure's kind ("-" for none), and
    // `message` the command's French words for it.
    void passEnded(bool succeeded, peers::syncshared::FailureCause cause, const QString &message);

private:
    struct Pass
    {
        int processDescriptor; // a pidfd, readable once the process has ended; -1 without
        QObject *watcher;      // its notifier, or a timer that looks for the process
    };
    void finish(qint64 pid);
    static bool isPassCommand(const RequestPeer &peer, qint64 pid);

    PassPartner &m_partner;
    QHash<qint64, Pass> m_passes;
};

class Notifier;

// The window's own pass, once, soon after it shows, where an account is saved: `morvane-db
// sync` run beside it, as the timer runs it, which takes the window along as any pass does.
// The window so loads no network library, and waits for nothing. Its failures, and those of
// any other pass the window took part in, are told through the Notifier.
class OwnPass final : public QObject
{
    Q_OBJECT

public:
    OwnPass(LiveSync &liveSync, Notifier &notifier, QObject *parent = nullptr);

    // Starts the pass where an account is saved; does nothing without one.
    void start();
    bool running() const { return m_running; }

private:
    void finished(int exitCode, bool crashed, const QByteArray &errors);
    void otherPassEnded(bool succeeded,
                        peers::syncshared::FailureCause cause,
                        const QString &message);
    // The cause the command wrote on the descriptor it was given, Other when it wrote none.
    peers::syncshared::FailureCause readCause();

    Notifier &m_notifier;
    bool m_running = false;
    int m_causeDescriptor = -1; // the reading end of the running command's
};

} // namespace morvane::window
