#include "data/recordsource.h"

#include <QRegularExpression>

namespace morvane::data {

std::optional<RecordSource> parseRecordSource(const QString &text)
{
    static const QRegularExpression select(
        QStringLiteral(R"(^\s*select\s+\*\s+from\s+(\S+?)(?:\s+order\s+by\s+(\S+?))?\s*;?\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bareTable(QStringLiteral(R"(^\s*([^\s;]+)\s*$)"));

    if (const QRegularExpressionMatch m = select.match(text); m.hasMatch())
        return RecordSource{m.captured(1), m.captured(2)};
    if (text.trimmed().startsWith(QLatin1String("select"), Qt::CaseInsensitive))
        return std::nullopt;
    if (const QRegularExpressionMatch m = bareTable.match(text); m.hasMatch())
        return RecordSource{m.captured(1), {}};
    return std::nullopt;
}

QString textOrderKey(const QString &text)
{
    bool ascii = true;
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii)
        return text.toLower();

    QString key;
    key.reserve(text.size());
    for (const QChar c : text.normalized(QString::NormalizationForm_KD)) {
        if (c.category() == QChar::Mark_NonSpacing)
            continue;
        switch (c.unicode()) {
        case 0x0153: // œ
        case 0x0152:
            key += QLatin1String("oe");
            break;
        case 0x00E6: // æ
        case 0x00C6:
            key += QLatin1String("ae");
            break;
        case 0x00DF: // ß
            key += QLatin1String("ss");
            break;
        case 0x00F8: // ø
        case 0x00D8:
            key += QLatin1Char('o');
            break;
        default:
            key += c.toCaseFolded();
        }
    }
    return key;
}

} // namespace morvane::data
