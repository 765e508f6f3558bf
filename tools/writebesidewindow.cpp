/*
 * Prepares a command to write into a database file that a window may have open. begin() goes from
 * the file itself to the lock, then to the window, and stops at the first refusal; only when no
 * window joins does it try to own the file. The object must outlive the writing, since its
 * destructor ends the window's part. describe() words a refusal for the user.
 */
#include "tools/writebesidewindow.h"

#include "newfile/messages.h"

namespace morvane::tools {

WriteBesideWindow::WriteBesideWindow(const QString &target)
    : m_target(target)
    , m_owner(target)
{}

WriteBesideWindow::~WriteBesideWindow()
{
    // Runs even after a refusal or without begin(), and before m_owner is destroyed.
    m_window.done(true);
}

WriteBesideWindow::Refusal WriteBesideWindow::begin()
{
    using Kind = Refusal::Kind;
    Refusal refusal;
    refusal.problem = data::inspectDatabaseFile(m_target);
    if (!refusal.problem.ok()) {
        refusal.kind = Kind::File;
        return refusal;
    }
    refusal.reason = peers::refusalWithoutLock(m_target);
    if (!refusal.reason.isEmpty()) {
        refusal.kind = Kind::NoLock;
        return refusal;
    }
    const peers::WindowPass::Start joined = m_window.begin(m_target);
    if (joined == peers::WindowPass::Start::Refused) {
        refusal.kind = Kind::WindowRefused;
        refusal.reason = m_window.refusal();
        return refusal;
    }
    // A window that joined leaves take() uncalled. A failed take() refuses only for
    // OwnedElsewhere; after another problem kind stays None and the command may go on.
    if (joined == peers::WindowPass::Start::NoWindow && !m_owner.take()
        && m_owner.problem() == peers::FileOwner::Problem::OwnedElsewhere) {
        refusal.kind = Kind::WindowSilent;
        refusal.ownerPid = m_owner.ownerPid();
    }
    return refusal;
}

QString describe(const WriteBesideWindow::Refusal &refusal,
                 const QString &target,
                 const WriteBesideWindow::Words &words)
{
    using Kind = WriteBesideWindow::Refusal::Kind;
    switch (refusal.kind) {
    case Kind::None:
        break;
    case Kind::File:
        return data::describeProblem(refusal.problem);
    case Kind::NoLock:
        return QStringLiteral("%1 Rien n'a été %2.").arg(refusal.reason, words.participle);
    case Kind::WindowRefused:
        return QStringLiteral("%1 ; rien n'a été %2.").arg(refusal.reason, words.participle);
    case Kind::WindowSilent:
        // One arg() call fills all four places in a single pass, so a path containing "%2" is not
        // substituted again.
        return QStringLiteral("Morvane a « %1 » ouvert (processus %2) et ne répond pas : il n'y "
                              "verrait pas %3. Fermez sa fenêtre, puis recommencez ; rien n'a été "
                              "%4.")
            .arg(newfile::shownPath(target),
                 QString::number(refusal.ownerPid),
                 words.unseen,
                 words.participle);
    }
    return {};
}

} // namespace morvane::tools
