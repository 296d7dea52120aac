// The compiled form of a save layout: every default filled in, one shape per matcher and clause,
// clause lists in canonical order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vn::layoutcompile {

struct Matcher {
  std::string Lang;     // "glob" or "regex": how Include and Exclude are read
  std::string Include;  // empty: every name is included
  std::string Exclude;  // empty: nothing is excluded

  friend bool operator==(const Matcher&, const Matcher&) = default;
};

struct DiscoveryPlan {
  std::string Kind;  // "singleton", "file", "dir", "files" or "dirs"
  std::string Path;  // the "file" or "dir" path as written
  layoutcompile::Matcher Matcher;  // "files" and "dirs"
  bool Recursive = false;

  friend bool operator==(const DiscoveryPlan&, const DiscoveryPlan&) = default;
};

struct ClausePlan {
  std::string Kind;  // "subtree", "named", "files", "dirs", "sibling_files" or "sibling_files_same_stem"
  std::string Name;  // the path of a "named" clause
  layoutcompile::Matcher Matcher;  // the four matcher clauses only
  bool Recursive = false;
  bool Optional = false;
  std::vector<std::string> Platform;  // sorted ascending

  friend bool operator==(const ClausePlan&, const ClausePlan&) = default;
};

struct SelectionPlan {
  std::vector<ClausePlan> Includes;
  std::vector<ClausePlan> Excludes;

  friend bool operator==(const SelectionPlan&, const SelectionPlan&) = default;
};

struct ExtractorPlan {
  std::string Kind;     // "stem", "basename", "normalized_relative_path", "constant" or "regex_capture"
  std::string Value;    // "constant"
  std::string From;     // "regex_capture": "basename", "stem" or "relpath"
  std::string Pattern;  // "regex_capture"
  int64_t Group = 0;    // "regex_capture": 0 is the whole match

  friend bool operator==(const ExtractorPlan&, const ExtractorPlan&) = default;
};

struct Plan {
  DiscoveryPlan Discovery;
  SelectionPlan Payload;
  SelectionPlan Trigger;
  bool TriggerFromPayload = false;  // Trigger was taken over from Payload
  ExtractorPlan Name;
  ExtractorPlan Continuity;

  friend bool operator==(const Plan&, const Plan&) = default;
};

}  // namespace vn::layoutcompile
