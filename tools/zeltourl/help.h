// The commands, their options and the help that lists them.
#ifndef ZELTOURL_TOOLS_HELP_H
#define ZELTOURL_TOOLS_HELP_H

#include <cstdio>
#include <string>
#include <vector>

#include "tool.h"

namespace zeltourl_cli {

const std::vector<Command>& Commands();
const Command* FindCommand(const std::string& name);

// The options every command takes on top of its own; they may also come
// before the command.
const std::vector<OptionSpec>& CommonOptions();
const std::vector<OptionSpec>& ProxyOptions();

void PrintUsage(std::FILE* to);
void PrintCommandHelp(std::FILE* to, const Command& command);
void PrintVersion();

}  // namespace zeltourl_cli

#endif
