// SIGINT, SIGTERM and SIGHUP while a fresh folder exists: taken on a thread
// of their own, which removes the folders first.
#ifndef ZELTOURL_TOOLS_SIGNALS_H
#define ZELTOURL_TOOLS_SIGNALS_H

namespace zeltourl_cli {

// Takes SIGINT, SIGTERM and SIGHUP on a thread of its own, which removes the
// fresh folders and then ends the process by the same signal. A signal that
// was ignored when the process started stays ignored. Called once, when the
// first fresh folder is about to be made, before any other thread of the
// call starts, so that every thread inherits the mask; until then a signal
// has nothing to remove and ends the process as it would any program.
void WatchSignals();

}  // namespace zeltourl_cli

#endif
