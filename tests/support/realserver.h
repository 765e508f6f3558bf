#pragma once

#include "tests/support/davical.h"
#include "tests/support/radicale.h"
#include "tests/support/sabredav.h"
#include "tests/support/xandikos.h"

#include <memory>

// The real server a sync test runs against: Radicale, or the one MORVANE_TEST_SERVER names
// ("xandikos", "sabredav", "sabredav-sync", "davical"), so that the same cases meet several
// servers' readings of the protocol. SabreDAV comes in two flavours, as hosted ones do: without
// sync tokens, listed by ETags alone, and with them ("sabredav-sync").
namespace morvane::test {

enum class RealServer { Radicale, Xandikos, SabreDav, DaviCal };

inline RealServer realServerKind()
{
    const QString wanted = qEnvironmentVariable("MORVANE_TEST_SERVER").toLower();
    if (wanted == QLatin1String("xandikos"))
        return RealServer::Xandikos;
    if (wanted == QLatin1String("sabredav") || wanted == QLatin1String("sabredav-sync"))
        return RealServer::SabreDav;
    if (wanted == QLatin1String("davical"))
        return RealServer::DaviCal;
    return RealServer::Radicale;
}

inline bool realServerAvailable()
{
    switch (realServerKind()) {
    case RealServer::Xandikos:
        return Xandikos::available();
    case RealServer::SabreDav:
        return SabreDav::available();
    case RealServer::DaviCal:
        return DaviCal::available();
    case RealServer::Radicale:
        break;
    }
    return Radicale::available();
}

inline std::unique_ptr<DavServer> makeRealServer()
{
    switch (realServerKind()) {
    case RealServer::Xandikos:
        return std::make_unique<Xandikos>();
    case RealServer::SabreDav:
        return std::make_unique<SabreDav>(qEnvironmentVariable("MORVANE_TEST_SERVER").toLower()
                                          == QLatin1String("sabredav-sync"));
    case RealServer::DaviCal:
        return std::make_unique<DaviCal>();
    case RealServer::Radicale:
        break;
    }
    return std::make_unique<Radicale>();
}

} // namespace morvane::test
