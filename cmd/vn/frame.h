// The program's frame: the command tree, logging set-up, the pre-run connection and the exit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parser.h"

namespace vn::vncli {

// The whole command tree under "vn".
std::unique_ptr<Command> NewRootCommand();

// Runs vn with `args` (without the program name) and returns the exit status.
int Run(const std::vector<std::string>& args);

int Main(int argc, char** argv);

}  // namespace vn::vncli
