// What both testbed programs do around their server: block the termination
// signals (before any thread starts, so every thread inherits that), and
// wait for one of them in the main thread.
#pragma once

namespace tr::testbed {

// Blocks SIGINT and SIGTERM in the calling thread and its future threads.
void blockStopSignals();
// Waits for SIGINT or SIGTERM; gives the signal's number.
int waitForStopSignal();

}  // namespace tr::testbed
