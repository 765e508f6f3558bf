/*
 * Gives all callers the same reporter, made at the first call.
 */
#include "data/damagereports.h"

namespace morvane::data {

DamageReports &DamageReports::instance()
{
    static DamageReports reports;
    return reports;
}

} // namespace morvane::data
