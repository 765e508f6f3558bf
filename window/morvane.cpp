/*
 * Runs the main window from construction to close, joining three data sources to their text boxes
 * and to the weekly memo and directory objects. The constructor builds the controls in view at the
 * reduced width; completeForm() adds the others after the first show, or from activate() if that
 * comes first. openDataSources() opens the sources and starts the history, activate() then runs
 * the memo's and directory's own start work, and unload() stores or rescues pending text, source
 * by source. Flags make each stage run once, whichever event reaches it first. Handlers that work
 * on the data go through guarded(), which postpones them during a lock wait and logs a DataError.
 */
#include "window/morvane.h"

#include "data/damagereports.h"
#include "data/database.h"
#include "data/dataerror.h"
#include "data/lockwait.h"
#include "newfile/newdatabase.h"
#include "view/logging.h"
#include "window/boundtextbox.h"
#include "window/form.h"
#include "window/lockwaitloop.h"
#include "window/windowutilities.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <functional>

namespace morvane::window {

namespace {

// If no window manager ever activates the window, the Activate handler still runs.
constexpr int activationFallbackMs = 1500;

} // namespace

// The steps depend on their order: buildInView() fills m_objects, takeControls() turns its entries
// into m_controls pointers, and createDataSources() adds data1 to data3. Only then can bindBoxes()
// find both a box and its source, and connectInViewHandlers() connect to data2.
Morvane::Morvane(view::Dialogs &dialogs, const view::Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_dialogs(dialogs)
    , m_clock(clock)
    , m_weekly(m_controls, dialogs, clock)
    , m_contacts(m_controls, dialogs)
    , m_passPartner(m_controls, m_weekly, m_contacts)
    , m_history(this, m_passPartner, dialogs)
{
    setObjectName(QStringLiteral("Morvane"));
    new LockWaitLoop(dialogs, this);
    setWindowTitle(QStringLiteral("Morvane Dorva"));
    setWindowIcon(form::windowIcon());
    setPalette(form::palette());
    setAutoFillBackground(true);
    // Qt's setGeometry() leaves out the window frame, which is why client measures are given here.
    setGeometry(form::pixels(form::clientLeftTwips),
                form::pixels(form::clientTopTwips),
                form::pixels(form::clientWidthTwips),
                form::pixels(form::clientHeightTwips));

    form::buildInView(this, m_objects);
    takeControls(false);
    disableKeepAboveWhereItCannotWork();
    createDataSources();
    bindBoxes(false);
    connectInViewHandlers();
    m_controls.timer1->start();
    m_controls.memo1->setFocus();
}

// A window destroyed without a close event still stores its texts here. After closeEvent() the
// call does nothing, because unload() has already set m_unloaded.
Morvane::~Morvane()
{
    unload();
}

// Repeats the constructor's take, bind and connect steps for the controls beyond the reduced
// width. Both the call queued by event() and activate() lead here, and the second to arrive
// returns at once.
void Morvane::completeForm()
{
    if (m_complete)
        return;
    // Raised before the building, so that a call arriving while the controls are being made cannot
    // make them twice.
    m_complete = true;
    form::buildOutOfView(this, m_objects);
    takeControls(true);
    bindBoxes(true);
    connectOutOfViewHandlers();
    m_contacts.prepareNameList();
    // The lookup by name serves only the two passes of takeControls() and bindBoxes(); from here
    // on the controls are reached through m_controls.
    m_objects.clear();
}

// Called once with false and once with true. Each row of the table falls on one side of
// madeOutOfView(), so a control is taken in exactly one pass, right after the build that made it.
// A row without a keep function is left out of m_controls.
void Morvane::takeControls(bool outOfView)
{
    for (const form::ControlSpec &row : form::controls()) {
        if (row.keep && form::madeOutOfView(row) == outOfView) {
            QObject *made = m_objects.value(QString::fromUtf8(row.name));
            Q_ASSERT_X(made, "Morvane", row.name);
            row.keep(m_controls, made);
        }
    }
}

// keepAboveUnavailable() gives the reason as text, and an empty text means the feature works. The
// label is greyed with its check box, and both show the reason as a tooltip.
void Morvane::disableKeepAboveWhereItCannotWork()
{
    const QString why = keepAboveUnavailable();
    if (why.isEmpty())
        return;
    for (QWidget *part : std::initializer_list<QWidget *>{m_controls.check1, m_controls.label10}) {
        part->setEnabled(false);
        part->setToolTip(why);
    }
}

// The first string of each source is what dataSourceNamed() compares with a row's dataSource, so
// renaming one here means changing the table of controls too. Opening comes later, in
// openDataSources().
void Morvane::createDataSources()
{
    using data::DataSource;
    view::Controls &c = m_controls;
    c.data1 = new DataSource({QStringLiteral("Data1"),
                              QStringLiteral("Morvane.mdb"),
                              QStringLiteral("Tableau_Mémo")},
                             this);
    c.data2 = new DataSource({QStringLiteral("Data2"),
                              QStringLiteral("Morvane"),
                              QStringLiteral("select * from mémo order by semaine")},
                             this);
    c.data3 = new DataSource({QStringLiteral("Data3"),
                              QStringLiteral("Morvane"),
                              QStringLiteral("select * from personne order by nom_pers")},
                             this);
    // The boxes beyond the reduced width may be bound after the opening: their fields are
    // checked by it.
    for (data::DataSource *source : {c.data1, c.data2, c.data3}) {
        // Gathers the fields of this source that bindBoxes(true) will bind. A source whose boxes
        // are all in view gets no call.
        QStringList later;
        for (const form::ControlSpec &row : form::controls()) {
            if (row.field && form::madeOutOfView(row)
                && source->objectName() == QLatin1String(row.dataSource))
                later << QString::fromUtf8(row.field);
        }
        if (!later.isEmpty())
            source->expectBindings(later);
    }
    const std::pair<data::DataSource *, QString> sources[] = {
        {c.data1, QStringLiteral("du bloc-notes")},
        {c.data2, QStringLiteral("du mémo de la semaine")},
        {c.data3, QStringLiteral("de la fiche du répertoire")},
    };
    // Not a structured binding: clang before 16 cannot capture one in the lambdas below.
    for (const auto &entry : sources) {
        data::DataSource *source = entry.first;
        // Copied into the lambdas, which outlive the loop. The phrase completes sentences such as
        // "Les modifications %1 ne peuvent pas être enregistrées", and unload() uses the same
        // three, so the user reads one name for a source throughout.
        const QString what = entry.second;
        connect(source, &data::DataSource::valueRejected, this, &Morvane::valueRejected);
        connect(source,
                &data::DataSource::storesFailing,
                this,
                [this, what](data::FileFailure failure, const QString &cause) {
                    storesFailing(what, failure, cause);
                });
        connect(source, &data::DataSource::storesRecovered, this, [this, what] {
            storesRecovered(what);
        });
        connect(source, &data::DataSource::recordStoredAgain, this, [this](const QString &message) {
            m_dialogs.notify(message);
        });
    }
    // The reports come from one shared instance and not from a source, so this connection is made
    // once, outside the loop.
    connect(&data::DamageReports::instance(),
            &data::DamageReports::damageFound,
            this,
            &Morvane::damageFound);
}

namespace {

// A handler's failure that reaches here is one its steps do not answer: it ends that handler,
// never the program.
template<typename Handler>
std::function<void()> guarded(Handler handler)
{
    // The lambda keeps its own copy of the handler, so the result can be stored in a connection
    // after guarded() has returned.
    return [handler] {
        // Started by the event loop while another handler waits for a lock: after it.
        if (data::LockWait::active()) {
            // The wrapped handler is passed on, not the bare one: the postponed run again checks
            // for a wait, gets its own budget and has its DataError caught.
            afterWait(qApp, guarded(handler));
            return;
        }
        // Several steps that meet the same lock wait for it once, as one move.
        const data::LockWait::Budget budget(data::busyTimeoutMs);
        // Only DataError stops here; another exception type passes through. The steps the handler
        // finished before the failure are not undone by this wrapper.
        try {
            handler();
        } catch (const data::DataError &error) {
            data::traceDropped(view::lcWindow(), "handler", error);
        }
    };
}

} // namespace

// Searches by object name, so createDataSources() must have run. The names come from the table of
// controls: a miss is a mistake in that table, which stops a debug build at the assertion.
data::DataSource *Morvane::dataSourceNamed(const char *name) const
{
    for (data::DataSource *source : {m_controls.data1, m_controls.data2, m_controls.data3}) {
        if (source->objectName() == QLatin1String(name))
            return source;
    }
    Q_ASSERT_X(false, "Morvane", name);
    return nullptr;
}

// Needs the data sources and the build pass for the same half of the controls. The box's widget
// class picks the BoundTextBox constructor, so a row with a field must name a QPlainTextEdit or a
// QLineEdit. Each box is also attached to the history with the same source and field.
void Morvane::bindBoxes(bool outOfView)
{
    for (const form::ControlSpec &row : form::controls()) {
        if (!row.field || form::madeOutOfView(row) != outOfView)
            continue;
        data::DataSource *source = dataSourceNamed(row.dataSource);
        QObject *box = m_objects.value(QString::fromUtf8(row.name));
        const QString field = QString::fromUtf8(row.field);
        if (auto *lines = qobject_cast<QPlainTextEdit *>(box))
            source->bind(new BoundTextBox(lines, source), field);
        else if (auto *line = qobject_cast<QLineEdit *>(box))
            source->bind(new BoundTextBox(line, source), field);
        else
            Q_ASSERT_X(false, "Morvane", row.name);
        m_history.attach(qobject_cast<QWidget *>(box), source, field);
    }
}

// The clock, the check box and the two width buttons touch only the window itself, so they are
// connected directly. The memo book's handlers go through guarded().
void Morvane::connectInViewHandlers()
{
    const view::Controls &c = m_controls;
    connect(c.timer1, &QTimer::timeout, this, &Morvane::timer1Timer);
    connect(c.check1, &QCheckBox::clicked, this, &Morvane::check1Click);
    connect(c.grand, &QPushButton::clicked, this, &Morvane::grandClick);
    connect(c.reduction, &QPushButton::clicked, this, &Morvane::reductionClick);

    weekly::WeeklyMemoBook *w = &m_weekly;
    // Qt emits activated only for a choice made by the user, so code that sets the combo box's
    // index does not start this handler. The index it carries is dropped, because the wrapped
    // handler takes no argument.
    connect(c.choixSemaine, &QComboBox::activated, this, guarded([w] { w->choixSemaineClick(); }));
    connect(c.precedent, &QPushButton::clicked, this, guarded([w] { w->precedentClick(); }));
    connect(c.suivant, &QPushButton::clicked, this, guarded([w] { w->suivantClick(); }));
    connect(c.supMemo, &QPushButton::clicked, this, guarded([w] { w->supMemoClick(); }));
    connect(c.data2, &data::DataSource::begunByTyping, this, guarded([w] {
                w->memoBegunByTyping();
            }));
}

// Called from completeForm() alone, since these controls do not exist before it.
void Morvane::connectOutOfViewHandlers()
{
    const view::Controls &c = m_controls;
    contacts::ContactDirectory *d = &m_contacts;
    connect(c.choixNom, &QComboBox::activated, this, guarded([d] { d->choixNomClick(); }));
    connect(c.precedentNom, &QPushButton::clicked, this, guarded([d] { d->precedentNomClick(); }));
    connect(c.suivantNom, &QPushButton::clicked, this, guarded([d] { d->suivantNomClick(); }));
    connect(c.nouveau, &QPushButton::clicked, this, guarded([d] { d->nouveauClick(); }));
    connect(c.sup, &QPushButton::clicked, this, guarded([d] { d->supClick(); }));
}

// No failure of the share reaches the caller, which goes on as if it had succeeded.
void Morvane::load()
{
    // The share's only message, whatever failed; what failed goes to the log.
    const auto failed = [this](const char *what) {
        qCWarning(view::lcWindow(), "start-up share: %s", what);
        m_dialogs.message(QStringLiteral("Il manque le fichier Morvane.mdb"));
    };
    try {
        m_weekly.startupShare();
    } catch (const std::exception &error) {
        failed(error.what());
    } catch (...) {
        failed("not a standard exception");
    }
}

namespace {

// A refusal the user sees in a box also goes to standard error, for a start from a terminal or
// a session's log.
void tellOnStandardError(const QString &text)
{
    std::fprintf(stderr, "morvane : %s\n", qPrintable(text));
    std::fflush(stderr);
}

} // namespace

// Opens the sources in order and stops at the first one that fails, after telling the user why.
// True means that all three are open and the history has started. After false, sources opened
// earlier in the loop are still open, and unload() is what closes them.
bool Morvane::openDataSources()
{
    const QDir here = QDir::current();
    using Showing = data::DataSource::Showing;
    // The directory's boxes are out of view when the window opens, and its Activate share
    // reads every person anyway: its records are read after the window shows.
    const std::pair<data::DataSource *, Showing> sources[] = {
        {m_controls.data1, Showing::Now},
        {m_controls.data2, Showing::Now},
        {m_controls.data3, Showing::AtFirstUse},
    };
    // Limits the offer to one. If Data1 is missing and the user accepts, i goes to -1, the loop's
    // increment brings it to 0, and Data1 is opened again. Should it still be missing, this flag
    // sends the problem to the plain message and false is returned, so the loop cannot go round
    // forever.
    bool offered = false;
    for (int i = 0; i < int(std::size(sources)); ++i) {
        const auto &[source, showing] = sources[i];
        const data::OpenProblem problem = source->open(here, showing);
        if (problem.ok())
            continue;
        QString text = data::problemHeadline(problem) + QStringLiteral("\n\n")
                       + data::describeProblem(problem);
        // A first start from the menu has no terminal for that command: the box makes the
        // same file. A missing file is found by the first data source, before any is open.
        if (problem.kind == data::OpenProblem::Kind::Missing && !offered && i == 0) {
            offered = true;
            text += QStringLiteral("\n« Créer un fichier vide » fait de même.");
            tellOnStandardError(text);
            // The offer has already shown the whole problem, so a refusal returns without a second
            // box.
            if (!m_dialogs.offerNewFile(text))
                return false;
            const QString error = newfile::createDatabase(here.path());
            // A file made meanwhile, by morvane-db init as the box says, is the one wanted.
            if (error.isEmpty() || QFileInfo::exists(here.filePath(QStringLiteral("Morvane.mdb")))) {
                i = -1; // opened again from the first
                continue;
            }
            // Replaces the text about the missing file: the message below then tells why the
            // creation failed.
            text = QStringLiteral("Morvane.mdb n'a pas pu être créé.\n\n") + error;
            tellOnStandardError(text);
        } else {
            tellOnStandardError(text);
        }
        m_dialogs.message(text);
        return false;
    }
    // With no record in the memo pad's table, one is begun so that its text is kept at close.
    if (m_controls.data1->eof())
        m_controls.data1->addNew();
    // Reached only with every source open. The absolute path keeps naming the same file if the
    // current directory changes later.
    m_history.start(here.absoluteFilePath(m_controls.data1->databaseFileName()),
                    {m_controls.data1, m_controls.data2, m_controls.data3});
    return true;
}

// Every event is still handed to QWidget::event() at the end; these tests only add work to it.
bool Morvane::event(QEvent *event)
{
    // Queued so that the show event is finished before the building starts. Showing the window
    // twice before that queues two calls, and m_complete makes the second harmless.
    if (event->type() == QEvent::Show && !m_complete)
        QMetaObject::invokeMethod(this, &Morvane::completeForm, Qt::QueuedConnection);
    // The timer is not cancelled when a real activation comes first: activate() finds m_activated
    // set and returns.
    if (event->type() == QEvent::Show && !m_activated)
        QTimer::singleShot(activationFallbackMs, this, &Morvane::activate);
    if (event->type() == QEvent::WindowActivate && !m_activated)
        activate();
    // Reading a large directory beside the window's building and mapping made the window show
    // a third later (bench_startup): its persons are read once the window is painted, or by
    // the Activate handler if that comes first.
    if (event->type() == QEvent::Paint && !m_painted) {
        // Set when the read is queued, not when it runs, so later paints do not queue it again.
        m_painted = true;
        QMetaObject::invokeMethod(
            this, [this] { m_controls.data3->readInBackground(); }, Qt::QueuedConnection);
    }
    return QWidget::event(event);
}

// Reached from the WindowActivate event, the fallback timer or a postponed call, in no fixed
// order; the first to get past both tests does the work.
void Morvane::activate()
{
    // The second test covers a window closed early: closed 500 ms after it is shown, it still gets
    // the timer's call at 1500 ms, when its sources are already closed.
    if (m_activated || m_unloaded)
        return;
    // Returns before m_activated is set; otherwise the postponed call would stop at the test above
    // and the shares would never run.
    if (data::LockWait::active()) {
        afterWait(this, [this] { activate(); });
        return;
    }
    // Set before the shares run: a box shown by one of them could give the window a new
    // WindowActivate on closing, and this keeps that from starting the shares again.
    m_activated = true;
    // The queued call may not have run yet, and the directory's controls must exist before its
    // share.
    completeForm();
    // The directory's share takes every person: read side by side, at the latest now.
    m_controls.data3->readInBackground();
    // The directory's share runs even when the memo book's failed.
    try {
        m_weekly.activationShare();
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "activating the memo book", error);
    }
    try {
        m_contacts.activationShare();
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "activating the directory", error);
    }
    // Sent also when one or both shares ended with a DataError, so it tells that activation is
    // over, not that everything was read.
    Q_EMIT activated();
}

// The close is never refused: when unload() has done its work, each text has been stored, put in a
// recovery file or given up by the user.
void Morvane::closeEvent(QCloseEvent *event)
{
    unload();
    event->accept();
}

void Morvane::unload()
{
    if (m_unloaded)
        return;
    // Set before the sources are closed, because a box shown on the way may let in another close
    // event, which must not close the same sources again.
    m_unloaded = true;
    m_controls.timer1->stop();
    closeDataSource(m_controls.data1, QStringLiteral("du bloc-notes"));
    closeDataSource(m_controls.data2, QStringLiteral("du mémo de la semaine"));
    closeDataSource(m_controls.data3, QStringLiteral("de la fiche du répertoire"));
    Q_EMIT unloaded();
}

// Loops until the source is closed. A normal close ends it, and so does a failure with nothing
// pending. With texts pending the user may retry, which calls close() again, or give up, which
// leads to the recovery file. When the file is gone the question is skipped, since retrying cannot
// help.
void Morvane::closeDataSource(data::DataSource *source, const QString &what)
{
    for (;;) {
        try {
            source->close();
            return;
        } catch (const data::DataError &error) {
            // A file removed or replaced under the window will never take the texts again.
            const bool fileGone = error.failure() == data::FileFailure::Replaced;
            // With nothing typed waiting (a damaged page met while reading), closing loses
            // nothing: a question about unsaved changes would say otherwise.
            if (!fileGone && source->pendingTexts().isEmpty()) {
                data::traceDropped(view::lcWindow(), "closing with nothing to store", error);
                source->discardAndClose();
                return;
            }
            if (!fileGone) {
                // An empty advice leaves no blank line, because the line break is added only with
                // the advice. The three values go into one arg() call, so a "%1" inside an error
                // message is not taken for a placeholder.
                const QString advice = data::fileFailureAdvice(error.failure());
                const QString text
                    = QStringLiteral("Les modifications %1 n'ont pas pu être enregistrées dans "
                                     "Morvane.mdb : %2.\n%3Réessayer, ou fermer sans les "
                                     "enregistrer ? Leur texte serait alors gardé dans un fichier "
                                     "de récupération.")
                          .arg(what, error.message(), advice.isEmpty() ? QString() : advice + u'\n');
                if (m_dialogs.retryOrClose(text))
                    continue;
            }
            // Must come before discardAndClose(): the pending texts are read from the source, and
            // discarding gives them up.
            keepInRecoveryFile(source, what, fileGone);
            source->discardAndClose();
            return;
        }
    }
}

// Returns when the texts are written, when there are none, or when the user has confirmed their
// loss. The caller discards them right after, so no other way out may be added without a place for
// the texts.
void Morvane::keepInRecoveryFile(data::DataSource *source, const QString &what, bool fileGone)
{
    QVector<RecoveredText> texts;
    for (const data::DataSource::PendingText &pending : source->pendingTexts())
        texts.push_back({pending.table, pending.field, pending.record, pending.text});
    const QString database = QDir::current().absoluteFilePath(source->databaseFileName());
    const QString cause = fileGone
                              ? QStringLiteral(
                                    "le fichier « %1 » a été supprimé ou remplacé par un autre "
                                    "pendant que Morvane l'utilisait")
                                    .arg(QDir::toNativeSeparators(database))
                              : QStringLiteral("vous avez fermé sans les enregistrer");
    // With the file gone but nothing typed waiting, the user hears only that the file did not
    // close normally, and no recovery file is made.
    if (texts.isEmpty()) {
        if (fileGone)
            m_dialogs.message(
                QStringLiteral("Morvane.mdb n'a pas pu être fermé normalement : %1.").arg(cause));
        return;
    }
    // Made at the first need and then kept, so sources that fail one after another during the same
    // close share one recovery file and the time it was created with.
    if (!m_recovery)
        m_recovery.emplace(m_clock.now());
    for (;;) {
        QString error;
        if (m_recovery->append(what, database, texts, &error)) {
            m_dialogs.message(QStringLiteral("Les modifications %1 n'ont pas été enregistrées dans "
                                             "Morvane.mdb : %2.\nLeur texte est gardé dans le "
                                             "fichier « %3 ».")
                                  .arg(what, cause, QDir::toNativeSeparators(m_recovery->path())));
            return;
        }
        const QString text = QStringLiteral("Les modifications %1 n'ont pas été enregistrées dans "
                                            "Morvane.mdb : %2.\nElles n'ont pas pu être gardées "
                                            "dans un fichier de récupération non plus :\n%3\n"
                                            "Réessayer, les enregistrer ailleurs, ou fermer en "
                                            "perdant leur texte ?")
                                 .arg(what, cause, error);
        // Each break leaves the switch, not the loop, so the append is tried again. That is also
        // what follows a cancelled file choice or a loss the user does not confirm; a confirmed
        // loss is the only choice that returns.
        switch (m_dialogs.recoveryFailed(text)) {
        case view::Dialogs::RecoveryChoice::Retry:
            break;
        case view::Dialogs::RecoveryChoice::Elsewhere: {
            // Proposes the same file name in the user's home directory. An empty answer means the
            // user cancelled, and the recovery file stays where it was.
            const QString chosen = m_dialogs.saveFileName(
                QDir::home().filePath(QFileInfo(m_recovery->path()).fileName()));
            if (!chosen.isEmpty())
                m_recovery->moveTo(chosen);
            break;
        }
        case view::Dialogs::RecoveryChoice::Lose:
            if (m_dialogs.confirmLoss(
                    QStringLiteral("Le texte des modifications %1 sera perdu : il n'est ni dans "
                                   "Morvane.mdb, ni dans aucun autre fichier.\nFermer quand même "
                                   "et le perdre ?")
                        .arg(what))) {
                // The log names the source concerned, never the lost text itself.
                qCWarning(view::lcWindow(),
                          "closing: the user let go of the texts %s",
                          qPrintable(what));
                return;
            }
            break;
        }
    }
}

// The two notices ask for opposite things. Once the file is replaced no later attempt can succeed,
// so the user is told to close and let closeDataSource() write the recovery file. After other
// failures the attempts go on, so the window should stay open.
void Morvane::storesFailing(const QString &what, data::FileFailure failure, const QString &cause)
{
    if (failure == data::FileFailure::Replaced) {
        m_dialogs.notify(QStringLiteral("Les modifications %1 ne peuvent plus être enregistrées "
                                        "dans Morvane.mdb : %2.\nFermez la fenêtre : leur texte "
                                        "sera gardé dans un fichier de récupération.")
                             .arg(what, cause));
        return;
    }
    const QString advice = data::fileFailureAdvice(failure);
    m_dialogs.notify(QStringLiteral("Les modifications %1 ne peuvent pas être enregistrées dans "
                                    "Morvane.mdb : %2.\n%3Morvane continue d'essayer : gardez la "
                                    "fenêtre ouverte, rien de ce que vous avez tapé n'est perdu.")
                         .arg(what, cause, advice.isEmpty() ? QString() : advice + u'\n'));
}

void Morvane::storesRecovered(const QString &what)
{
    m_dialogs.notify(QStringLiteral("Les modifications %1 sont de nouveau enregistrées dans "
                                    "Morvane.mdb.")
                         .arg(what));
}

// One notice for the life of the window, however many reports come. The flag is set first, so a
// report arriving during the notice is dropped.
void Morvane::damageFound()
{
    if (m_damageTold)
        return;
    m_damageTold = true;
    const QString path = QDir::current().absoluteFilePath(m_controls.data1->databaseFileName());
    m_dialogs.notify(data::describeFileFailure(data::FileFailure::Damaged, path)
                     + QStringLiteral("\nMorvane continue avec ce qu'il peut en lire."));
}

void Morvane::valueRejected(const QString &message)
{
    m_dialogs.message(message);
}

// The time comes from the clock given to the constructor, not straight from the system. The locale
// is asked for at each tick.
void Morvane::timer1Timer()
{
    m_controls.pendule->setText(clockText(m_clock.now().time(), QLocale::system()));
}

// Qt emits clicked after the box has changed, so isChecked() is already the state the user wants.
void Morvane::check1Click()
{
    setKeepAbove(this, m_controls.check1->isChecked());
}

// Changes the width and builds nothing: the controls this uncovers come from completeForm().
void Morvane::grandClick()
{
    setOuterWidth(this, expandedWidthTwips);
}

// Narrows the window without removing the controls beyond the edge, so their boxes stay bound and
// text typed there is still stored.
void Morvane::reductionClick()
{
    setOuterWidth(this, compactWidthTwips);
}

} // namespace morvane::window
