#pragma once

namespace morvane::tools {

// The exit statuses of morvane-db, as scripts test them.
enum ExitStatus : int {
    Success = 0,
    Failure = 1, // the command was understood and could not be carried out
    Usage = 2,   // the command line itself is wrong
};

} // namespace morvane::tools
