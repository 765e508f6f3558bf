#pragma once

#include <functional>

struct sqlite3;

// How the window's connection waits for another program's lock: in short slices, each given
// to the window to run its event loop, so that it goes on painting and taking keys while a
// move or a store waits; never longer in all than the wait asked for, and the waits of one
// handler together no longer than its budget. Off the window's thread, or without a slice
// given, a wait sleeps as SQLite's own would.
namespace morvane::data {

class LockWait
{
public:
    // Runs the event loop for about `milliseconds`; `waitedMs` is how long this wait has lasted.
    using Slice = std::function<void(int milliseconds, int waitedMs)>;
    static constexpr int sliceMs = 10;

    // The window's slice, or none.
    static void setSlice(Slice given);
    // Whether a wait is running its slice now: whatever the event loop does then must leave the
    // connections alone (their statements wait), and come back to them afterwards.
    static bool active();
    // A pause between tries of a statement that met a lock, taken as a wait's slices.
    static void pause(int milliseconds);
    // The connection's waits for a lock last up to `milliseconds` each.
    static void install(sqlite3 *connection, int milliseconds);

    // While one lives, the waits of the connections end together by `milliseconds` from its
    // making: a handler's several steps under one lock wait for it once. An inner budget
    // keeps the outer one's end.
    class Budget
    {
    public:
        explicit Budget(int milliseconds);
        Budget(const Budget &) = delete;
        Budget &operator=(const Budget &) = delete;
        ~Budget();

    private:
        bool m_outer;
    };
};

} // namespace morvane::data
