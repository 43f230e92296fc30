#pragma once
// The hook socket served by the front program while the application loads
// (Qt's libraries alone take tens of milliseconds, far more on a busy
// machine): a child of the front, without Qt, answers each event as the
// application would (the same replies, the same peer check) once it is in the
// hook spool, in the order answered, until the application takes over. Then
// it stops accepting, finishes the connections it has open, and exits; the
// application reads the spool and serves the socket from there on.
#include <string>
#include <sys/types.h>

namespace quorvel {

class HookSpool;

struct FrontHookServer {
    // Serves `listenFd` until a byte or the end comes on `controlFd` (the
    // application takes over, or is gone), keeping every event answered in
    // `spool`; then closes it. A connection still silent then gets up to `finishMs` more to
    // send its message. When the spool takes no more (a full disk, its size
    // limit), accepting stops and later events wait in the socket's queue
    // for the application; the event in hand is not answered, and the log
    // says so.
    static void serve(int listenFd, int controlFd, HookSpool& spool, int finishMs = 2000);
};

} // namespace quorvel
