/*
 * Adds the history to the context menus of the text boxes and carries out what is chosen there. A
 * recorder observes the data sources from start() on; a right click leads through showMenu() to
 * one of two dialogs. Both paths first call reader(), which stores pending typing and flushes the
 * recorder, so that the lists include the latest text. A version then returns through its box as
 * an edit, whereas a deleted record is restored in the database file between the partner's begin()
 * and end(). Boxes may be attached before start(): the history entries stay disabled until the
 * recorder exists.
 */
#include "window/historymenus.h"

#include "data/datasource.h"
#include "data/logging.h"
#include "history/recorder.h"
#include "history/restore.h"
#include "view/dialogs.h"
#include "view/logging.h"
#include "window/historydialogs.h"
#include "window/livesync.h"

#include <QDateTime>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextCursor>

namespace morvane::window {

namespace {

using history::Kind;

// The object name decides the kind, so renaming a data source means changing it here too. For
// another name the result is empty: the versions entry is then disabled and no entry for deleted
// records appears.
std::optional<Kind> kindOf(const data::DataSource *source)
{
    const QString name = source->objectName();
    if (name == QLatin1String("Data1"))
        return Kind::Pad;
    if (name == QLatin1String("Data2"))
        return Kind::Weekly;
    if (name == QLatin1String("Data3"))
        return Kind::Person;
    return std::nullopt;
}

// Milliseconds since the epoch in UTC, independent of the time zone.
qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The box's field as the dialog names it: "du Mémo 1", "du téléphone de Dupont".
QString whatOf(Kind kind, const QString &field, data::DataSource *source)
{
    const QString word = history::fieldText(field);
    // The pad's fields are named without an owner, so the source is not read.
    if (kind == Kind::Pad)
        return QStringLiteral("du %1").arg(word);
    QString owner;
    // A failed read is only logged: `owner` stays empty and the dialog uses the shorter name,
    // since a title is no reason to refuse the history.
    try {
        owner = kind == Kind::Person ? source->value(QStringLiteral("Nom_pers")).toString()
                                     : source->value(QStringLiteral("Semaine")).toString();
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "naming the record of a history dialog", error);
    }
    if (owner.isEmpty())
        return QStringLiteral("du %1").arg(word);
    return kind == Kind::Person ? QStringLiteral("du %1 de « %2 »").arg(word, owner)
                                : QStringLiteral("du %1 de la semaine %2").arg(word, owner);
}

// Puts `text` into the box as typing would, undoable as typing is.
void typeInto(QWidget *box, const QString &text)
{
    if (auto *plain = qobject_cast<QPlainTextEdit *>(box)) {
        // Edits through a cursor because setPlainText() would clear the undo history.
        QTextCursor cursor(plain->document());
        cursor.select(QTextCursor::Document);
        cursor.insertText(text);
    } else if (auto *line = qobject_cast<QLineEdit *>(box)) {
        // insert() replaces the selection, hence selecting everything first; setText() would drop
        // the undo history.
        line->selectAll();
        line->insert(text);
    }
}

// A widget of neither type counts as read-only, in line with typeInto(), which would leave it
// unchanged.
bool isReadOnly(const QWidget *box)
{
    if (const auto *plain = qobject_cast<const QPlainTextEdit *>(box))
        return plain->isReadOnly();
    if (const auto *line = qobject_cast<const QLineEdit *>(box))
        return line->isReadOnly();
    return true;
}

} // namespace

HistoryMenus::HistoryMenus(QWidget *window, PassPartner &partner, view::Dialogs &dialogs)
    : m_window(window)
    , m_partner(partner)
    , m_dialogs(dialogs)
{}

HistoryMenus::~HistoryMenus()
{
    // The data sources may outlive the recorder by a moment, as the window's children.
    for (data::DataSource *source : std::as_const(m_sources))
        source->setObserver(nullptr);
}

// Meant for one call: a reader already opened stays on the database it was opened with. The source
// list is kept for reader() and for the destructor, which detaches the observers.
void HistoryMenus::start(const QString &databasePath, const QList<data::DataSource *> &sources)
{
    m_recorder = std::make_unique<history::Recorder>(databasePath);
    connect(m_recorder.get(), &history::Recorder::unwritable, this, [this](const QString &message) {
        m_dialogs.notify(message);
    });
    m_sources = sources;
    for (data::DataSource *source : sources)
        source->setObserver(m_recorder.get());
}

void HistoryMenus::attach(QWidget *box, data::DataSource *source, const QString &field)
{
    // With this policy Qt emits the signal instead of opening the box's standard menu. The lambda
    // keeps `source` as a plain pointer, so the source must live as long as the box can be
    // clicked.
    box->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(box, &QWidget::customContextMenuRequested, this, [this, box, source, field](QPoint at) {
        showMenu(box, source, field, at);
    });
}

void HistoryMenus::showMenu(QWidget *box, data::DataSource *source, const QString &field, QPoint at)
{
    QMenu *menu = nullptr;
    QPoint global;
    if (auto *plain = qobject_cast<QPlainTextEdit *>(box)) {
        menu = plain->createStandardContextMenu();
        // A scroll area reports the position relative to its viewport, not its frame, unlike the
        // line edit below.
        global = plain->viewport()->mapToGlobal(at);
    } else if (auto *line = qobject_cast<QLineEdit *>(box)) {
        menu = line->createStandardContextMenu();
        global = line->mapToGlobal(at);
    } else {
        return;
    }
    const std::optional<Kind> kind = kindOf(source);
    menu->addSeparator();
    // Each with a letter of its own, as Qt's entries above have (A, R, U, I, L).
    QAction *versions = menu->addAction(QStringLiteral("&Versions précédentes…"));
    versions->setEnabled(m_recorder && kind);
    QAction *deleted = nullptr;
    // An empty optional equals neither value, so an unknown source gets no second entry, and
    // neither does the pad.
    if (kind == Kind::Person)
        deleted = menu->addAction(QStringLiteral("&Personnes supprimées…"));
    else if (kind == Kind::Weekly)
        deleted = menu->addAction(QStringLiteral("&Mémos supprimés…"));
    if (deleted)
        deleted->setEnabled(m_recorder != nullptr);
    QAction *chosen = menu->exec(global);
    // Deletes the actions as well; from here on the pointers are only compared, never followed.
    delete menu;
    // exec() returns null when the menu is dismissed, and `deleted` is null where the entry was
    // not added. Without the test on `chosen`, the two nulls would match and open the deleted
    // records, possibly with an empty `kind`.
    if (chosen && chosen == versions)
        showVersions(box, source, field);
    else if (chosen && chosen == deleted)
        showDeleted(*kind, source);
}

// Needs the recorder, which the menu guarantees by disabling its entries without one. A store that
// throws ends the loop, and the history is then read with what was stored until then.
history::History *HistoryMenus::reader()
{
    try {
        // What was typed and not yet stored is a version too, before any other comes back.
        for (data::DataSource *source : std::as_const(m_sources))
            source->storeInPlace();
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "storing before reading the history", error);
    }
    m_recorder->flush();
    // Opened at the first request and kept for later ones. A failed opening is reset, so that the
    // next request tries again.
    if (!m_reader) {
        m_reader.emplace(m_recorder->settings());
        if (!m_reader->open(m_recorder->databasePath(), now())) {
            m_dialogs.message(history::describeFailure(m_reader->problem()) + u'.');
            m_reader.reset();
            return nullptr;
        }
    }
    return &*m_reader;
}

void HistoryMenus::showVersions(QWidget *box, data::DataSource *source, const QString &field)
{
    const std::optional<Kind> kind = kindOf(source);
    history::History *history = reader();
    if (!history || !kind)
        return;
    const QString canonical = history::canonicalField(*kind, field);
    // Without a current record there is no key: the list stays empty and the dialog says that no
    // version is kept.
    const std::optional<qint64> row = source->currentKey();
    const QList<history::Version> versions = row ? history->versions(*kind, *row, canonical)
                                                 : QList<history::Version>();
    const std::optional<QString> text
        = chooseVersion(m_window, whatOf(*kind, canonical, source), versions, !isReadOnly(box));
    if (!text || !row)
        return;
    // The text brought back is a version of its own, not the end of the burst it replaces.
    m_recorder->endBurst(*kind, *row, canonical);
    typeInto(box, *text);
}

void HistoryMenus::showDeleted(Kind kind, data::DataSource *source)
{
    history::History *history = reader();
    if (!history)
        return;
    const std::optional<history::DeletedRecord> chosen = chooseDeleted(m_window,
                                                                       kind,
                                                                       history->deleted(kind));
    if (!chosen)
        return;
    // As a pass does: what was typed is stored first, and the file read again after.
    const QString refusal = m_partner.begin();
    // An empty string means the window agrees. After a refusal nothing has begun, so end() is not
    // called.
    if (!refusal.isEmpty()) {
        m_dialogs.message(QStringLiteral("Rien n'est rétabli : ") + refusal + u'.');
        return;
    }
    const history::Restored restored
        = history::restore(*history, m_recorder->databasePath(), chosen->lastVersion, now());
    // Called before the result is examined, so that a failed restore also ends what begin()
    // started.
    m_partner.end();
    if (restored.status != history::Restored::Status::Done) {
        QString text = history::describe(restored, chosen->lastVersion, m_recorder->databasePath());
        text[0] = text[0].toUpper();
        m_dialogs.message(text);
        return;
    }
    // Comes after end(), as the source has to have read the file again to find the row. A failure
    // here affects only what is displayed: the record is already back, so it is logged and not
    // announced.
    try {
        source->moveToKey(restored.rowId);
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "showing a record brought back", error);
    }
}

} // namespace morvane::window
