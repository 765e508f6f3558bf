#pragma once

#include "tests/support/radicale.h"
#include "tests/support/xandikos.h"

#include <memory>

// The real server a sync test runs against: Radicale, or Xandikos when MORVANE_TEST_SERVER
// says "xandikos", so that the same cases meet two servers' readings of the protocol.
namespace morvane::test {

inline bool realServerIsXandikos()
{
    return qEnvironmentVariable("MORVANE_TEST_SERVER")
               .compare(QLatin1String("xandikos"), Qt::CaseInsensitive)
           == 0;
}

inline bool realServerAvailable()
{
    return realServerIsXandikos() ? Xandikos::available() : Radicale::available();
}

inline std::unique_ptr<DavServer> makeRealServer()
{
    if (realServerIsXandikos())
        return std::make_unique<Xandikos>();
    return std::make_unique<Radicale>();
}

} // namespace morvane::test
