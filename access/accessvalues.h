#pragma once

// What the bytes of an Access field mean: the column types as the import stores them, and the
// values of a row (numbers, dates, text in the file's encoding, memo and OLE chains) read with
// every size checked against the file first.

#include "access/accessfile.h"

#include <QByteArray>
#include <QString>

#include <mdbtools.h>

#include <cstddef>

namespace morvane::access::accessvalues {

using Storage = AccessField::Storage;

constexpr int longValueHeaderSize = MDB_MEMO_OVERHEAD;

struct Mapping
{
    Storage storage;
    const char *typeName; // as the French Access names it
};

Mapping mappingOf(int accessType);
bool isWholeNumberKeyType(int accessType);

QString withUnixLineBreaks(QString text);
QString isoDateTime(double stored);
double shortestDouble(float value);
int fixedSize(int accessType);
QString decodedText(MdbHandle *mdb, const char *bytes, size_t size);

enum class Outcome { Read, Damaged, BeyondEnd };

// A memo's or an OLE object's bytes, from its 12-byte header in the row.
Outcome longValue(
    MdbHandle *mdb, qint64 pageCount, const unsigned char *field, int size, QByteArray *bytes);

} // namespace morvane::access::accessvalues
