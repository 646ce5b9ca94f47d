// SIGINT, SIGTERM and SIGHUP while a fresh folder exists: the folders are
// removed first, then the process ends by the signal as it would have.
#ifndef ZELTOURL_TOOLS_SIGNALS_H
#define ZELTOURL_TOOLS_SIGNALS_H

namespace zeltourl_cli {

// Takes SIGINT, SIGTERM and SIGHUP with a handler that removes the fresh
// folders and then ends the process by the same signal; no thread is
// started. A signal that was ignored when the process started stays
// ignored. Called when the first fresh folder is about to be made: until
// then a signal has nothing to remove and ends the process as it would any
// program.
void WatchSignals();

}  // namespace zeltourl_cli

#endif
