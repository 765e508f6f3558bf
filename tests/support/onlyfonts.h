#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

// A fontconfig configuration that shows a program only the fonts of some folders, for a test
// that must know which faces the machine has. A family may be renamed as the fonts are read
// ("DejaVu Sans" found as "MS Sans Serif"), which puts a face on the machine that no package
// installs. fontconfig reads its configuration once: FONTCONFIG_FILE names the file before the
// process first draws text, or in the environment of a process started for it.
namespace morvane::test {

struct OnlyFonts
{
    QStringList folders;
    QList<std::pair<QString, QString>> renamed; // the family a font file names, and its new name

    // The folders that are not installed here.
    QStringList missing() const
    {
        QStringList absent;
        for (const QString &folder : folders) {
            if (!QFileInfo(folder).isDir())
                absent << folder;
        }
        return absent;
    }

    // Writes the configuration to `file`, fontconfig's cache beside it; false when it cannot.
    bool write(const QString &file) const
    {
        QByteArray text = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                          "<fontconfig>\n";
        for (const QString &folder : folders)
            text += "  <dir>" + folder.toUtf8() + "</dir>\n";
        for (const auto &[from, to] : renamed)
            text += "  <match target=\"scan\"><test name=\"family\"><string>" + from.toUtf8()
                    + "</string></test><edit name=\"family\" mode=\"assign\" binding=\"same\">"
                      "<string>"
                    + to.toUtf8() + "</string></edit></match>\n";
        text += "  <cachedir>" + (file + QStringLiteral(".cache")).toUtf8()
                + "</cachedir>\n"
                  "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n</fontconfig>\n";
        QFile out(file);
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate)
               && out.write(text) == text.size();
    }
};

} // namespace morvane::test
