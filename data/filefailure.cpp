/*
 * Sorts SQLite result codes, errno values and the state of a path into one set of failure cases,
 * then words a case in French as a cause, an advice or a full message. The overloads that take a
 * SQLite code build on one another: the code alone, then errno, then the folder around the path,
 * where each step only refines an answer the step before left vague. The functions that word an
 * errno sort it first and fall back to its number when no case fits. No state is kept between
 * calls.
 */
#include "data/filefailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>

#include <sqlite3.h>

#include <cerrno>

#include <unistd.h>

namespace morvane::data {

FileFailure fileFailureOfSqlite(int resultCode)
{
    // The file moved away under an open connection: SQLite calls it read-only, which it is
    // not; the user must hear that the file they had is gone.
    if (resultCode == SQLITE_READONLY_DBMOVED)
        return FileFailure::Replaced;
    // The low byte of an extended code is its primary code: 778 (SQLITE_IOERR_WRITE) & 0xff gives
    // 10, SQLITE_IOERR. The moved file has to be tested above on the whole code, since its low
    // byte is plain SQLITE_READONLY.
    switch (resultCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return FileFailure::Locked;
    case SQLITE_FULL:
        return FileFailure::DiskFull;
    case SQLITE_READONLY:
        return FileFailure::ReadOnly;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return FileFailure::Denied;
    case SQLITE_IOERR:
        return FileFailure::InputOutput;
    case SQLITE_NOTADB:
        return FileFailure::NotDatabase;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
        return FileFailure::Damaged;
    // Only a first answer: the overloads that know errno or the path replace it when they find a
    // better reason for the refused open.
    case SQLITE_CANTOPEN:
        return FileFailure::Missing;
    // Codes with no case of their own end here, SQLITE_OK and SQLITE_CONSTRAINT among them;
    // fileFailureCause() picks the constraint out again from the code.
    default:
        return FileFailure::Other;
    }
}

FileFailure fileFailureOfSqlite(int resultCode, int systemError)
{
    const FileFailure failure = fileFailureOfSqlite(resultCode);
    // Only these two are vague enough for errno to add something. Any other case stands whatever
    // errno holds: SQLITE_BUSY with EROFS stays Locked.
    if (failure != FileFailure::InputOutput && failure != FileFailure::Missing)
        return failure;
    // Out of descriptors, the file is there all the same: it must not be called missing.
    if (systemError == EMFILE || systemError == ENFILE)
        return FileFailure::TooManyFiles;

    // A file made immutable (or a disk remounted read-only, or filled) meanwhile is not a
    // failing disk.
    if (failure == FileFailure::InputOutput && (systemError == EPERM || systemError == EROFS))
        return FileFailure::ReadOnly;
    // A full disk counts only for a failed read or write: SQLITE_IOERR with ENOSPC becomes
    // DiskFull, while SQLITE_CANTOPEN with ENOSPC leaves here as Missing.
    if (failure == FileFailure::InputOutput && (systemError == ENOSPC || systemError == EDQUOT))
        return FileFailure::DiskFull;
    return failure;
}

FileFailure fileFailureOfSqlite(int resultCode, int systemError, const QString &path)
{
    const FileFailure failure = fileFailureOfSqlite(resultCode, systemError);
    // The folder is worth asking only when a plain file does stand at the path. With no path,
    // nothing there, or a folder in its place, the answer so far is kept.
    if (failure != FileFailure::Missing || path.isEmpty() || !QFileInfo(path).isFile())
        return failure;
    // SQLite's errno is that of its last look around, not of the journal it could not make:
    // the folder is asked instead. An immutable folder answers EPERM, which no right can grant.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // Making a journal adds an entry to the folder, which takes both the right to write in it and
    // the right to pass through it. If both are granted, the folder explains nothing and the first
    // answer stays.
    if (::access(folder.constData(), W_OK | X_OK) == 0)
        return failure;
    // Copied at once, because a later call may overwrite errno.
    const int cause = errno;
    // Tested before the general sorting, which would turn EPERM into Denied and so advise changing
    // access rights.
    if (cause == EPERM)
        return FileFailure::ReadOnly;
    const FileFailure refused = fileFailureOfErrno(cause);
    // The folder's answer is taken only if it says more: EACCES gives Denied and EROFS gives
    // ReadOnly, but ENOENT or an unlisted errno keeps the first answer.
    return refused == FileFailure::Other || refused == FileFailure::Missing ? failure : refused;
}

int sqliteCodeOf(const QSqlError &error)
{
    bool ok = false;
    // Qt hands the native code over as text. Empty or non-numeric text fails the conversion and
    // gives 0, which the wording functions take as "no code to name".
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? code : 0;
}

FileFailure fileFailureOfErrno(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return FileFailure::DiskFull;
    // ETXTBSY is the refusal to write to a program file while it is being run, so it is sorted
    // with the refusals to write.
    case EROFS:
    case ETXTBSY:
        return FileFailure::ReadOnly;
    case EACCES:
    case EPERM:
        return FileFailure::Denied;
    case EIO:
    case ENXIO:
        return FileFailure::InputOutput;
    case ENOENT:
        return FileFailure::Missing;
    case EISDIR:
    case ENOTDIR:
        return FileFailure::NotAFile;
    // This is what a non-blocking lock attempt reports when the lock is held. On Linux EAGAIN has
    // the same value, so a separate label for it would not compile.
    case EWOULDBLOCK:
        return FileFailure::Locked;
    case EMFILE:
    case ENFILE:
        return FileFailure::TooManyFiles;
    default:
        return FileFailure::Other;
    }
}

FileFailure fileFailureOfPath(const QString &path)
{
    const QFileInfo info(path); // through symbolic links, as SQLite opens it
    // A symbolic link whose target is gone counts as missing, because exists() looks at the
    // target.
    if (!info.exists())
        return FileFailure::Missing;
    // Other means here that a plain file was found, so this look has no fault to report, not that
    // something was refused.
    return info.isFile() ? FileFailure::Other : FileFailure::NotAFile;
}

QString fileFailureCause(FileFailure failure, int resultCode)
{
    switch (failure) {
    case FileFailure::Locked:
        return QStringLiteral("le fichier est verrouillé par un autre programme");
    case FileFailure::DiskFull:
        return QStringLiteral("le disque est plein");
    case FileFailure::ReadOnly:
        return QStringLiteral("le fichier (ou son dossier) est en lecture seule ou protégé contre "
                              "toute modification");
    case FileFailure::Denied:
        return QStringLiteral("les droits d'accès au fichier l'interdisent");
    case FileFailure::InputOutput:
        return QStringLiteral("erreur d'entrée-sortie : le disque n'a pas pu lire ou écrire le "
                              "fichier");
    case FileFailure::NotDatabase:
        return QStringLiteral("le fichier n'est pas une base de données");
    case FileFailure::Damaged:
        return QStringLiteral("le fichier est abîmé");
    case FileFailure::NotAFile:
        return QStringLiteral("ce n'est pas un fichier (mais un dossier, un tube ou un "
                              "périphérique)");
    case FileFailure::Missing:
        return QStringLiteral("le fichier n'existe pas ou plus");
    case FileFailure::Replaced:
        return QStringLiteral("le fichier a été supprimé ou remplacé par un autre pendant qu'il "
                              "était ouvert");
    case FileFailure::TooManyFiles:
        return QStringLiteral("trop de fichiers ouverts, le système n'a pas pu en ouvrir un "
                              "de plus");
    // Other leaves the switch so that the result code can word it below. There is no default
    // label, which lets a compiler that checks enum switches point out a case added without its
    // text.
    case FileFailure::Other:
        break;
    }
    // A constraint has no FileFailure of its own and is recognised by its primary code: 2067
    // (SQLITE_CONSTRAINT_UNIQUE) & 0xff is 19.
    if ((resultCode & 0xff) == SQLITE_CONSTRAINT)
        return QStringLiteral("une règle du fichier (une contrainte) refuse la "
                              "modification");
    // The whole extended code is shown, not its low byte, as it tells more when looked up.
    return resultCode != 0
               ? QStringLiteral("SQLite a refusé l'opération (code d'erreur %1)").arg(resultCode)
               : QStringLiteral("l'opération a été refusée");
}

QString fileFailureAdvice(FileFailure failure)
{
    switch (failure) {
    case FileFailure::Locked:
        return QStringLiteral("Fermez le programme qui l'utilise (ou attendez qu'il ait fini), "
                              "puis réessayez.");
    case FileFailure::DiskFull:
        return QStringLiteral("Libérez de la place sur ce disque, puis réessayez.");
    case FileFailure::ReadOnly:
        return QStringLiteral("Rendez modifiables le fichier et son dossier (« chattr -i » pour "
                              "ce qui est protégé), puis réessayez.");
    case FileFailure::Denied:
        return QStringLiteral("Donnez-vous le droit de le lire et de le modifier, puis "
                              "réessayez.");
    case FileFailure::InputOutput:
        return QStringLiteral("Vérifiez que le disque est toujours branché et en bon état, puis "
                              "réessayez.");
    case FileFailure::Damaged:
        return QStringLiteral("Faites-en d'abord une copie avec « morvane-db backup », puis "
                              "vérifiez-le avec « morvane-db check ».");
    case FileFailure::TooManyFiles:
        return QStringLiteral("Fermez les fenêtres et les programmes dont vous n'avez plus "
                              "besoin, puis réessayez.");
    // These cases fall through to the empty string, which makes describeFileFailure() leave out
    // the advice line.
    case FileFailure::NotDatabase:
    case FileFailure::NotAFile:
    case FileFailure::Missing:
    case FileFailure::Replaced:
    case FileFailure::Other:
        break;
    }
    return {};
}

QString describeFileFailure(FileFailure failure, const QString &path, int resultCode)
{
    // Made absolute so that the message names the file without depending on the current folder.
    const QString name = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    QString text;
    switch (failure) {
    case FileFailure::Locked:
        text = QStringLiteral("Le fichier « %1 » est verrouillé par un autre programme.");
        break;
    case FileFailure::DiskFull:
        text = QStringLiteral("Le disque où se trouve « %1 » est plein.");
        break;
    case FileFailure::ReadOnly:
        text = QStringLiteral("Le fichier « %1 » (ou son dossier) est en lecture seule ou protégé "
                              "contre toute modification.");
        break;
    case FileFailure::Denied:
        text = QStringLiteral("Les droits d'accès au fichier « %1 » (ou à son dossier) "
                              "l'interdisent.");
        break;
    case FileFailure::InputOutput:
        text = QStringLiteral("Le disque n'a pas pu lire ou écrire le fichier « %1 » (erreur "
                              "d'entrée-sortie).");
        break;
    case FileFailure::NotDatabase:
        text = QStringLiteral("Le fichier « %1 » n'est pas une base de données.");
        break;
    case FileFailure::Damaged:
        text = QStringLiteral("Le fichier « %1 » est abîmé : une partie de son contenu ne peut "
                              "plus être lue.");
        break;
    case FileFailure::NotAFile:
        text = QStringLiteral("« %1 » n'est pas un fichier : c'est un dossier, un tube ou un "
                              "périphérique.");
        break;
    case FileFailure::Missing:
        text = QStringLiteral("Le fichier « %1 » n'existe pas ou plus.");
        break;
    case FileFailure::Replaced:
        text = QStringLiteral("Le fichier « %1 » a été supprimé ou remplacé par un autre "
                              "pendant qu'il était ouvert.");
        break;
    case FileFailure::TooManyFiles:
        text = QStringLiteral("Le fichier « %1 » n'a pas pu être ouvert : trop de fichiers "
                              "ouverts.");
        break;
    case FileFailure::Other:
        // The code is joined on as text, so %1 remains the one marker in each of these sentences
        // and the single arg() below can fill it with the path.
        text = resultCode != 0 ? QStringLiteral("SQLite a refusé le fichier « %1 » (code d'erreur ")
                                     + QString::number(resultCode) + QStringLiteral(").")
                               : QStringLiteral("Le fichier « %1 » a été refusé.");
        break;
    }
    text = text.arg(name);
    const QString advice = fileFailureAdvice(failure);
    return advice.isEmpty() ? text : text + u'\n' + advice;
}

QString describeErrno(int error, const QString &path)
{
    const FileFailure failure = fileFailureOfErrno(error);
    // Other is worded here instead, because describeFileFailure() would present a number as
    // SQLite's error code, and this one is the system's.
    if (failure != FileFailure::Other)
        return describeFileFailure(failure, path);
    return QStringLiteral("Le système a refusé le fichier « %1 » (erreur système n° %2).")
        .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()))
        .arg(error);
}

QString errnoCause(int error)
{
    const FileFailure failure = fileFailureOfErrno(error);
    if (failure != FileFailure::Other)
        return fileFailureCause(failure);
    return QStringLiteral("le système l'a refusé (erreur système n° %1)").arg(error);
}

} // namespace morvane::data
