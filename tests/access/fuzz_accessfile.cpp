#include "access/accessreader.h"

#include <QString>

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

// libFuzzer's entry: the bytes as an Access file, read as the child of `morvane-db import`
// reads one, without its limits: what the fuzzer finds is a fault of the reader itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const int file = ::memfd_create("access-file", MFD_CLOEXEC);
    static const QString path = QStringLiteral("/proc/self/fd/%1").arg(file);
    if (file < 0 || ::ftruncate(file, 0) != 0
        || ::pwrite(file, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    morvane::access::readAccessContent(path);
    return 0;
}
