/*
 * Resolves command-line words against a tree of Command nodes into an Invocation, and renders help
 * text for one node. Parse walks the words once: leading words that name a child move the current
 * command, dashed words are looked up among the options in reach of the command reached so far and
 * recorded as (option, text) pairs, and all other words become arguments. Only after the walk does
 * it seed defaults for the final command, recheck each recorded option against that command's
 * reach and validate its text by kind. It then applies the help, exclusive-group and
 * argument-count rules, in that order. The typed Invocation getters reparse the stored text on
 * every call.
 */
#include "parser.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace vn::vncli {
namespace {

// Every option valid on `cmd`: its own, then those passed down from its ancestors.
std::vector<const Option*> OptionsInReach(const Command& cmd) {
  // Own options come first and ancestors follow nearest first, so a lookup that takes the first
  // match lets a command's own option shadow an inherited one with the same name; non-persistent
  // ancestor options are left out.
  std::vector<const Option*> out;
  for (const auto& o : cmd.options) out.push_back(&o);
  for (const Command* p = cmd.parent; p; p = p->parent) {
    for (const auto& o : p->options) {
      if (o.persistent) out.push_back(&o);
    }
  }
  return out;
}

// Linear scan where the first match wins; nullptr when no option in reach has this name.
const Option* FindLong(const Command& cmd, std::string_view name) {
  for (const Option* o : OptionsInReach(cmd)) {
    if (o->name == name) return o;
  }
  return nullptr;
}

// Parse handles 'h' before calling this, so an option whose short name is 'h' is never found
// through here.
const Option* FindShort(const Command& cmd, char c) {
  for (const Option* o : OptionsInReach(cmd)) {
    if (o->short_name == c) return o;
  }
  return nullptr;
}

// Only validates: the text is stored unchanged and the getters parse it again. A string option
// accepts anything, including an empty value.
Error CheckValue(const Option& o, const std::string& value) {
  auto bad = [&](const Error& why) {
    return Errorf("invalid argument %q for %q flag: %s", value, "--" + o.name, why.Text());
  };
  switch (o.kind) {
    case Option::Kind::kBool:
      // The inner message uses the strconv.ParseBool form, so "--json=maybe" reports: invalid
      // argument "maybe" for "--json" flag: strconv.ParseBool: parsing "maybe": invalid syntax.
      if (!ParseBoolWord(value)) return bad(Errorf("strconv.ParseBool: parsing %q: invalid syntax", value));
      break;
    case Option::Kind::kInt:
      if (auto v = ParseInt(value); !v) return bad(v.error());
      break;
    case Option::Kind::kDuration:
      if (auto v = ParseDuration(value); !v) return bad(v.error());
      break;
    case Option::Kind::kString:
      break;
  }
  return kOk;
}

// Never truncates; a string at or over the width comes back as it is.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Two passes: the first builds every row and finds the widest left column, the second pads each
// left part to that width so the help texts line up. The six spaces before "--" match the width of
// "  -v, ", so long names align whether or not a short name exists. Bool options show no type word
// and no default, and a default of "" or "0" is hidden too.
std::string OptionLines(const std::vector<const Option*>& opts) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Option* o : opts) {
    std::string left = o->short_name ? Sprintf("  -%s, --%s", std::string(1, o->short_name), o->name)
                                     : "      --" + o->name;
    if (o->kind == Option::Kind::kString) left += " string";
    if (o->kind == Option::Kind::kInt) left += " int";
    if (o->kind == Option::Kind::kDuration) left += " duration";
    std::string right = o->help;
    if (o->kind != Option::Kind::kBool && !o->def.empty() && o->def != "0") right += " (default " + o->def + ")";
    width = std::max(width, left.size());
    rows.emplace_back(left, right);
  }
  std::string out;
  for (auto& [l, r] : rows) out += Pad(l, width) + "   " + r + "\n";
  return out;
}

}  // namespace

// Exact matches only: "yes" or "TrUe" give nullopt.
std::optional<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// With no space, find gives npos and substr keeps the whole string; "list <game_id> [<save_id>]"
// gives "list".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

// Recurses to the root, joining names with spaces.
std::string Command::Path() const { return parent ? parent->Path() + " " + Name() : Name(); }

// The parent is set before ownership moves; the returned reference stays valid after later Adds,
// because the vector holds pointers and reallocation does not move the Command itself.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return *children.back();
}

Command* Command::Child(std::string_view name) const {
  for (const auto& c : children) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// An absent name or text that ParseBoolWord rejects both read as false.
bool Invocation::Bool(const std::string& name) const {
  auto it = values.find(name);
  return it != values.end() && ParseBoolWord(it->second).value_or(false);
}

// The static empty string keeps the returned reference valid when the name is absent.
const std::string& Invocation::String(const std::string& name) const {
  static const std::string empty;
  auto it = values.find(name);
  return it == values.end() ? empty : it->second;
}

// Absent or unparseable text gives 0.
int64_t Invocation::Int(const std::string& name) const { return ParseInt(String(name)).value_or(0); }

std::chrono::nanoseconds Invocation::Duration(const std::string& name) const {
  return ParseDuration(String(name)).value_or(std::chrono::nanoseconds(0));
}

Result<Invocation> Parse(Command& root, const std::vector<std::string>& args) {
  Invocation inv;
  inv.command = &root;
  bool positional_only = false;  // after "--"
  bool help_command = false;     // "vn help ..."
  // Options are only collected during the walk, because the final command is unknown until it
  // ends; they are checked against that command afterwards.
  std::vector<std::pair<const Option*, std::string>> given;

  auto take = [&](const Option* o, std::string value) { given.emplace_back(o, std::move(value)); };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Lookups use the command reached so far, so "game --limit=1 list" fails at "game", where
    // --limit is not in reach.
    Command& cmd = *inv.command;
    // "-" and "" count as plain words, not options.
    if (positional_only || a == "-" || a.empty() || a[0] != '-') {
      // Command words are picked only before the first argument and before "--"; in "save list 5
      // list" the second "list" follows "5", so it becomes an argument.
      bool picking = !positional_only && inv.args.empty();
      if (picking) {
        if (Command* child = cmd.Child(a)) {
          inv.command = child;
          continue;
        }
        // "help" is special only at the root and only once; later words keep picking the command
        // path, so "help save list" reaches "vn save list".
        if (&cmd == &root && a == "help" && !help_command) {
          help_command = true;
          continue;
        }
      }
      inv.args.push_back(a);
      continue;
    }
    // The "--" word itself is dropped.
    if (a == "--") {
      positional_only = true;
      continue;
    }
    if (a.starts_with("--")) {
      std::string body = a.substr(2);
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      // Any value given as "--help=x" is ignored.
      if (name == "help") {
        inv.help = true;
        continue;
      }
      const Option* o = FindLong(cmd, name);
      if (!o) return Fail(Errorf("unknown flag: --%s", name));
      if (eq != std::string::npos) {
        take(o, body.substr(eq + 1));
      } else if (o->kind == Option::Kind::kBool) {
        take(o, "true");
      } else if (i + 1 < args.size()) {
        take(o, args[++i]);
      } else {
        return Fail(Errorf("flag needs an argument: --%s", name));
      }
      continue;
    }
    // One or more short options: "-v", "-vh".
    for (size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      // 'h' always means help, even inside a group such as "-vh".
      if (c == 'h') {
        inv.help = true;
        continue;
      }
      const Option* o = FindShort(cmd, c);
      if (!o) return Fail(Errorf("unknown shorthand flag: '%s' in %s", std::string(1, c), a));
      if (o->kind == Option::Kind::kBool) {
        // "-v=false" takes everything after '=' and ends the group; a plain bool lets the next
        // letter continue.
        if (k + 1 < a.size() && a[k + 1] == '=') {
          take(o, a.substr(k + 2));
          break;
        }
        take(o, "true");
        continue;
      }
      // A non-bool letter takes the rest of the word, skipping one '=', so "-n5" and "-n=5" both
      // give "5"; with nothing left it takes the next word.
      if (k + 1 < a.size()) {
        take(o, a.substr(k + 1 + (a[k + 1] == '=' ? 1 : 0)));
      } else if (i + 1 < args.size()) {
        take(o, args[++i]);
      } else {
        return Fail(Errorf("flag needs an argument: '%s' in %s", std::string(1, c), a));
      }
      break;
    }
  }

  Command& cmd = *inv.command;
  // Every option in reach of the final command starts at its default text, so String sees defaults
  // that were never given.
  for (const Option* o : OptionsInReach(cmd)) inv.values[o->name] = o->def;
  // Entries apply in command-line order, so a later occurrence of the same option overwrites an
  // earlier one.
  for (auto& [o, value] : given) {
    // An option given before a deeper command word must still be in that command's reach.
    if (FindLong(cmd, o->name) != o) return Fail(Errorf("unknown flag: --%s", o->name));
    // Values are checked before the help return, so a bad value fails even together with --help.
    if (Error e = CheckValue(*o, value)) return Fail(e);
    inv.values[o->name] = value;
    inv.changed.insert(o->name);
  }

  if (help_command) {
    // Words left after a "help" path are unknown topics: "help save list x" fails on "x".
    if (!inv.args.empty()) return Fail(Errorf("unknown help topic %q", inv.args.front()));
    inv.help = true;
  }
  // Help skips the exclusive and argument-count rules: "save list -h x y z" succeeds with three
  // arguments.
  if (inv.help) return inv;

  // Only the final command's groups are checked; both lists in the message keep the group's
  // declared order.
  for (const auto& group : cmd.exclusive) {
    std::vector<std::string> set;
    for (const auto& name : group) {
      if (inv.Changed(name)) set.push_back(name);
    }
    if (set.size() > 1) {
      std::string names;
      for (const auto& n : group) names += (names.empty() ? "" : " ") + n;
      std::string given_names;
      for (const auto& n : set) given_names += (given_names.empty() ? "" : " ") + n;
      return Fail(Errorf("if any flags in the group [%s] are set none of the others can be; [%s] were all set", names,
                         given_names));
    }
  }

  int n = static_cast<int>(inv.args.size());
  // A group with no run reports any argument as an unknown subcommand; with none, it shows help.
  if (!cmd.run) {
    if (n > 0) return Fail(Errorf("unknown command %q for %q", inv.args.front(), cmd.Path()));
    inv.help = true;  // a group alone shows its help
    return inv;
  }
  // A leaf taking no arguments reports the first extra word the same way: "game list extra".
  if (cmd.max_args == 0 && n > 0) return Fail(Errorf("unknown command %q for %q", inv.args.front(), cmd.Path()));
  if (cmd.min_args == cmd.max_args && n != cmd.min_args) {
    return Fail(Errorf("accepts %d arg(s), received %d", cmd.min_args, n));
  }
  // max_args -1 leaves no upper bound; "save list" with no words gives "accepts between 1 and 2
  // arg(s), received 0".
  if (n < cmd.min_args || (cmd.max_args >= 0 && n > cmd.max_args)) {
    return Fail(Errorf("accepts between %d and %d arg(s), received %d", cmd.min_args, cmd.max_args, n));
  }
  return inv;
}

std::string HelpText(const Command& cmd) {
  std::string out = cmd.long_help.empty() ? cmd.short_help : cmd.long_help;
  out += "\n\nUsage:\n";
  // The usage line uses the full use string, so placeholders show; " [flags]" is appended only
  // when no '[' appears.
  std::string path = cmd.parent ? cmd.parent->Path() + " " + cmd.use : cmd.use;
  if (cmd.run) out += "  " + path + (path.find('[') == std::string::npos ? " [flags]" : "") + "\n";
  if (!cmd.children.empty()) out += "  " + cmd.Path() + " [command]\n";
  if (!cmd.children.empty()) {
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    for (const auto& c : cmd.children) width = std::max(width, c->Name().size());
    for (const auto& c : cmd.children) out += "  " + Pad(c->Name(), width) + "   " + c->short_help + "\n";
  }
  std::vector<const Option*> own, inherited;
  for (const auto& o : cmd.options) own.push_back(&o);
  // The help option is not in any options list; it is shown here and recognised by Parse directly.
  static const Option kHelp{.name = "help", .short_name = 'h', .help = "help for this command"};
  own.push_back(&kHelp);
  for (const Command* p = cmd.parent; p; p = p->parent) {
    for (const auto& o : p->options) {
      if (o.persistent) inherited.push_back(&o);
    }
  }
  out += "\nFlags:\n" + OptionLines(own);
  // The Global Flags section is omitted when no ancestor has a persistent option, as at the root.
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + OptionLines(inherited);
  if (!cmd.children.empty()) {
    out += "\nUse \"" + cmd.Path() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

}  // namespace vn::vncli
