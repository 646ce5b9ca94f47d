// The command line read into typed options by the table of options, curl's
// way: long options as --name VALUE or --name=VALUE or any prefix that fits
// one alone, short ones as -x VALUE or -xVALUE, flags grouped and turned off
// with --no-NAME, -K files of more options, the URL as a plain argument, and
// the options every command takes also before the command.
#ifndef ZELTOURL_TOOLS_GETPARAM_H
#define ZELTOURL_TOOLS_GETPARAM_H

#include "tool.h"

namespace zeltourl_cli {

// Fills `options`. Returns -1 when its command is to run; otherwise the
// exit status of what was done instead (help, the version, or a usage error
// already reported). A password on the command line is blanked in argv, as
// curl does, so that the process list no longer shows it.
int ParseCommandLine(int argc, char** argv, Options& options);

}  // namespace zeltourl_cli

#endif
