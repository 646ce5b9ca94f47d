// The help that lists the commands and their options, and the version.
#ifndef ZELTOURL_TOOLS_HELP_H
#define ZELTOURL_TOOLS_HELP_H

#include <cstdio>

#include "tool.h"

namespace zeltourl_cli {

void PrintUsage(std::FILE* to);
void PrintCommandHelp(std::FILE* to, const Command& command);
void PrintVersion();

}  // namespace zeltourl_cli

#endif
