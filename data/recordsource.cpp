#include "data/recordsource.h"

#include <QList>
#include <QStringView>

#include <algorithm>

namespace morvane::data {

std::optional<RecordSource> parseRecordSource(const QString &text)
{
    // Read word by word: the window opens three of these, and a regular expression would cost
    // more to prepare than the rest of a data source's opening.
    QStringView rest = QStringView(text).trimmed();
    const bool select = rest.startsWith(QLatin1String("select"), Qt::CaseInsensitive);
    if (!select) {
        if (rest.isEmpty() || rest.contains(u';')
            || std::any_of(rest.begin(), rest.end(), [](QChar c) { return c.isSpace(); }))
            return std::nullopt;
        return RecordSource{rest.toString(), {}};
    }
    // One semicolon may end the statement.
    if (rest.endsWith(u';'))
        rest = rest.chopped(1);
    QList<QStringView> words;
    qsizetype at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && rest.at(at).isSpace())
            ++at;
        const qsizetype begin = at;
        while (at < rest.size() && !rest.at(at).isSpace())
            ++at;
        if (at > begin)
            words.append(rest.sliced(begin, at - begin));
    }
    const auto is = [&words](qsizetype index, const char *keyword) {
        return words.at(index).compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
    };
    if (words.size() < 4 || !is(0, "select"))
        return std::nullopt;
    if (words.size() == 4 && is(1, "*") && is(2, "from"))
        return RecordSource{words.at(3).toString(), {}};
    if (words.size() == 7 && is(1, "*") && is(2, "from") && is(4, "order") && is(5, "by"))
        return RecordSource{words.at(3).toString(), words.at(6).toString()};
    return std::nullopt;
}

namespace {

// À to ÿ with case and accents set aside; nullptr keeps the character (× and ÷).
constexpr const char *latinFolds[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c",     "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c",     "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "y",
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
