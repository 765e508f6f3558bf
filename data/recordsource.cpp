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

// The fold of a letter the table holds (ASCII, Latin-1 letters, Œ and œ); nullptr for others.
const char *tableFold(char16_t u, char *ascii)
{
    if (u < 0x80) {
        ascii[0] = char((u >= u'A' && u <= u'Z') ? u + 0x20 : u);
        ascii[1] = '\0';
        return ascii;
    }
    if (u >= 0xC0 && u <= 0xFF && latinFolds[u - 0xC0])
        return latinFolds[u - 0xC0];
    if (u == 0x0152 || u == 0x0153)
        return "oe";
    return nullptr;
}

// Any letter: the table's fold, or the decomposition of the letter alone without its marks.
void appendFold(QString &key, char16_t u)
{
    char ascii[2];
    if (const char *fold = tableFold(u, ascii)) {
        key += QLatin1String(fold);
        return;
    }
    for (const QChar part : QString(QChar(u)).normalized(QString::NormalizationForm_KD)) {
        if (part.category() != QChar::Mark_NonSpacing)
            key += part.toCaseFolded();
    }
}

} // namespace

QString textOrderKey(const QString &text)
{
    // Letter by letter: a table for Latin letters, which make nearly every name, and a
    // decomposition of the letter alone for the rest. Keys of letters the table holds alone
    // are measured first, then written in place: ordering a large directory folds every name.
    const char16_t *in = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype length = text.size();
    char ascii[2];
    qsizetype keyLength = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const char *fold = tableFold(in[i], ascii);
        if (!fold) {
            QString key;
            key.reserve(length);
            for (qsizetype j = 0; j < length; ++j)
                appendFold(key, in[j]);
            return key;
        }
        keyLength += fold[1] ? 2 : 1;
    }
    QString key(keyLength, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(key.data());
    for (qsizetype i = 0; i < length; ++i) {
        for (const char *fold = tableFold(in[i], ascii); *fold; ++fold)
            *out++ = char16_t(uchar(*fold));
    }
    return key;
}

} // namespace morvane::data
