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

namespace {

// À to ÿ with case and accents set aside; nullptr keeps the character (× and ÷).
constexpr const char *latinFolds[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", nullptr, "o", "u", "u", "u", "u", "y", "th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", nullptr, "o", "u", "u", "u", "u", "y", "th", "y",
};

} // namespace

QString textOrderKey(const QString &text)
{
    // Letter by letter: a table for Latin letters, which make nearly every name, and a
    // decomposition of the letter alone for the rest.
    QString key;
    key.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            key += (u >= u'A' && u <= u'Z') ? QChar(char16_t(u + 0x20)) : c;
        } else if (u >= 0xC0 && u <= 0xFF && latinFolds[u - 0xC0]) {
            key += QLatin1String(latinFolds[u - 0xC0]);
        } else if (u == 0x0152 || u == 0x0153) { // Œ œ
            key += QLatin1String("oe");
        } else {
            for (const QChar part : QString(c).normalized(QString::NormalizationForm_KD)) {
                if (part.category() != QChar::Mark_NonSpacing)
                    key += part.toCaseFolded();
            }
        }
    }
    return key;
}

} // namespace morvane::data
