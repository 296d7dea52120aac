// The command-line parser of vn: a tree of commands, each with its own options and the options it
// passes down to every command below it.
//
// Rules: leading words pick the command path; the first word that names no subcommand (or any
// word after "--", or after the first argument) is an argument. Options take "--name=value" or
// "--name value"; a boolean takes "--name", "--name=true" or "--name=false"; short options are
// single letters ("-v"). Options that a command passes down are accepted anywhere after it.
// The parser prints nothing: every failure is returned.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::vncli {

struct Invocation;

struct Option {
  enum class Kind { kBool, kString, kInt, kDuration };
  std::string name;
  char short_name = 0;
  Kind kind = Kind::kBool;
  std::string def;  // default value as text
  std::string help;
  bool persistent = false;  // also valid on every command below
};

struct Command {
  std::string use;  // "list <game_id> [<save_id>]": the first word is the name
  std::string short_help;
  std::string long_help;
  // Argument count: min and max; max -1 means any. A leaf taking none reports extra words as an
  // unknown command.
  int min_args = 0;
  int max_args = 0;
  std::vector<Option> options;
  // Options of this command that exclude each other.
  std::vector<std::vector<std::string>> exclusive;
  std::function<Error(Invocation&)> run;  // none for groups
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;

  std::string Name() const;
  std::string Path() const;  // "vn save list"
  Command& Add(std::unique_ptr<Command> child);
  Command* Child(std::string_view name) const;
};

struct Invocation {
  Command* command = nullptr;
  std::vector<std::string> args;
  bool help = false;  // help was asked for (-h, --help, "help", or a group without a command)
  std::map<std::string, std::string> values;  // every option in reach, by name
  std::set<std::string> changed;              // options given on the command line

  bool Changed(const std::string& name) const { return changed.count(name) > 0; }
  bool Bool(const std::string& name) const;
  const std::string& String(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  std::chrono::nanoseconds Duration(const std::string& name) const;
};

// Parses `args` (without the program name) against the tree under `root`.
Result<Invocation> Parse(Command& root, const std::vector<std::string>& args);

// The help text of a command: description, usage, subcommands, options and inherited options.
std::string HelpText(const Command& cmd);

// Go's strconv.ParseBool words: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBoolWord(std::string_view s);

}  // namespace vn::vncli
