#pragma once

#include "peers/syncshared.h"

#include <QString>
#include <QUrl>

// The user's server as `morvane-db sync --setup` saves it: the address and the user in
// $XDG_CONFIG_HOME/morvane/sync.conf, the password in the desktop's keyring (never in a file in
// the clear).

namespace morvane::sync::account {

inline QString configPath()
{
    return peers::syncshared::accountConfigPath();
}

struct Account
{
    QUrl url;
    QString user;
    // The one Morvane.mdb this account syncs (peers::syncshared::boundName()); empty for an
    // account saved before accounts were bound to a file.
    QString file;
};

// False with *error in French when nothing was saved or the file is unreadable.
bool load(Account *account, QString *error);
bool save(const Account &account, QString *error);

// Whether a keyring answers on the session bus, asked before a password is: false with *error
// in French when none does.
bool keyringAnswers(QString *error);

// Through the desktop's keyring (Secret Service or KWallet); false with *error in French when
// none answers or it holds no password for the account.
bool readPassword(const Account &account, QString *password, QString *error);
bool writePassword(const Account &account, const QString &password, QString *error);

} // namespace morvane::sync::account
