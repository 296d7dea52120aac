/*
 * Checks incoming RPC requests before any handler acts on them, answering every failure as an
 * INVALID_ARGUMENT status. Each Validate*Request returns the shared missing-request status for a
 * null pointer, then runs its field checks through First, so only the first failing field is
 * reported. Restore destinations get deeper checks. CheckDestination requires an absolute, clean
 * path that is not the root, the home folder or one of its parents, and holds no element named
 * like a restore's temporary piece. CheckCustomDestination compares a destination with every
 * monitored location, both by path (as spelled and as resolved through realpath) and by device and
 * inode identity.
 */
#include "rpc/validate.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "restore/swap.h"
#include "rpc/errors.h"

namespace vn::rpc {

namespace {

// Every validation failure in this file uses this code.
grpc::Status Invalid(const std::string& message) { return ToStatusError(v2::ERROR_CODE_INVALID_ARGUMENT, message); }

// Built once during static initialization and returned for every null request.
const grpc::Status kMissingRequest = Invalid("request is required");

grpc::Status RequireNonEmpty(std::string_view value, std::string_view name) {
  // Trimming first means a value of only spaces counts as missing.
  if (TrimSpace(value).empty()) return Invalid(std::string(name) + " is required");
  return grpc::Status::OK;
}

grpc::Status RequireNonZeroInt64(int64_t value, std::string_view name) {
  if (value == 0) return Invalid(std::string(name) + " is required");
  return grpc::Status::OK;
}

// Runs the checks in order; the first failure is the answer.
template <typename... S>
grpc::Status First(const S&... checks) {
  grpc::Status result = grpc::Status::OK;
  ((result.ok() ? (void)(result = checks()) : (void)0), ...);
  return result;
}

// True when `dir` is `path` or one of its ancestors (both clean and absolute).
bool IsSameOrAncestor(std::string_view dir, std::string_view path) {
  if (dir == path) return true;
  if (dir == "/") return true;
  // Requires a '/' right after the prefix: "/a/b" is an ancestor of "/a/b/c" but not of "/a/bc".
  // The root is handled above because "/" is not followed by another '/'.
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// A file's identity, which no spelling of its path changes.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

std::optional<FileID> IDOf(const std::string& p, bool follow) {
  struct stat st;
  // follow picks stat over lstat; without it a symbolic link is identified as itself, not as its
  // target.
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

// `p` (clean and absolute) and each of its folders up to "/", nearest first.
std::vector<std::string> SelfAndAncestors(const std::string& p) {
  std::vector<std::string> out = {p};
  while (out.back() != "/") out.push_back(path::Dir(out.back()));
  return out;
}

// Where the clean, absolute `p` leads: its deepest existing part through realpath(3), the rest
// appended as written, since what does not exist yet holds no link. With `follow_last` false the
// last element stays as written: a restore moves its destination itself aside, a link there too.
std::string Resolve(const std::string& p, bool follow_last) {
  // The parent is resolved fully and the base name is appended as written; "/" is returned
  // unchanged.
  if (!follow_last) return p == "/" ? p : path::Join(Resolve(path::Dir(p), true), path::Base(p));
  // Walks upward until realpath succeeds, then appends the unresolved tail: if "/x" links to "/y"
  // and "/x/new/f" does not exist yet, the result is "/y/new/f".
  for (std::string head = p;; head = path::Dir(head)) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(head.c_str(), nullptr), &::free);
    if (real) return path::Join(real.get(), std::string_view(p).substr(head.size()));
    // Once Dir no longer shortens the path, nothing resolved, and p is returned as given.
    if (head == path::Dir(head)) return p;
  }
}

std::string GameLabel(const GuardedPath& g) {
  // Leaves the name out of the label when it is empty.
  return g.game_name.empty() ? Sprintf("game %d", g.game_id) : Sprintf("%q (game %d)", g.game_name, g.game_id);
}

grpc::Status CheckDestination(std::string_view dest, std::string_view home) {
  // Rejects relative or unclean paths such as "/a/../b", since every comparison below is between
  // clean, absolute paths.
  if (!path::IsAbs(dest) || path::Clean(dest) != dest) {
    return Invalid(Sprintf("destination_path %q must be an absolute, clean path", dest));
  }
  // Each rule holds for the destination as spelled and as it leads, against the home both ways.
  const std::string spelled(dest);
  const std::string dests[] = {spelled, Resolve(spelled, false)};
  std::vector<std::string> homes;
  // The home is used only if it cleans to an absolute path; otherwise homes stays empty and only
  // the root is refused as being above it.
  if (const std::string clean_home = path::Clean(home); path::IsAbs(clean_home)) {
    homes = {clean_home, Resolve(clean_home, true)};
  }
  for (const auto& d : dests) {
    bool above_home = d == "/";
    for (const auto& h : homes) above_home = above_home || IsSameOrAncestor(d, h);
    if (above_home) {
      return Invalid(Sprintf("destination_path %q must not be the root, the home folder or one of its parents", dest));
    }
  }
  // Such names are what recovery looks for beside a destination after a crash.
  for (const auto& d : dests) {
    // Skips the leading '/' and checks every element between slashes, the last one included.
    for (std::string_view rest = std::string_view(d).substr(1);;) {
      size_t slash = rest.find('/');
      std::string_view elem = rest.substr(0, slash);
      if (restore::IsRestorePieceName(elem)) {
        return Invalid(Sprintf("destination_path %q holds %q, a name that restores keep for their own temporary "
                               "copies; choose another name",
                               dest, elem));
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return grpc::Status::OK;
}

}  // namespace

// Defines a validator that requires only a non-zero game_id.
#define VN_GAME_ID_CHECK(Name)                                                  \
  grpc::Status Validate##Name##Request(const v2::Name##Request* req) {           \
    if (req == nullptr) return kMissingRequest;                                  \
    return RequireNonZeroInt64(req->game_id(), "game_id");                      \
  }
VN_GAME_ID_CHECK(GetCatalogGame)
VN_GAME_ID_CHECK(ListLayoutProposals)
VN_GAME_ID_CHECK(ListLocationProposals)
VN_GAME_ID_CHECK(PauseGame)
VN_GAME_ID_CHECK(ResumeGame)
VN_GAME_ID_CHECK(StopGame)
VN_GAME_ID_CHECK(GetMonitoredGame)
VN_GAME_ID_CHECK(GetLayoutState)
#undef VN_GAME_ID_CHECK

grpc::Status ValidateLoginRequest(const v2::LoginRequest* req) {
  if (req == nullptr) return kMissingRequest;
  return First([&] { return RequireNonEmpty(req->email(), "email"); },
               [&] { return RequireNonEmpty(req->password(), "password"); });
}

grpc::Status ValidateGetLoginActionRequest(const v2::GetLoginActionRequest* req) {
  if (req == nullptr) return kMissingRequest;
  return RequireNonEmpty(req->action_id(), "action_id");
}

grpc::Status ValidateConsumeLoginActionRequest(const v2::ConsumeLoginActionRequest* req) {
  if (req == nullptr) return kMissingRequest;
  return RequireNonEmpty(req->action_id(), "action_id");
}

grpc::Status ValidateMonitorGameRequest(const v2::MonitorGameRequest* req) {
  if (req == nullptr) return kMissingRequest;
  return First([&] { return RequireNonZeroInt64(req->game_id(), "game_id"); },
               [&] { return req->has_spec() ? grpc::Status::OK : Invalid("spec is required"); });
}

// Both fields are required; game_id is checked first and alone reported when both are missing.
grpc::Status ValidateListSaveHistoryRequest(const v2::ListSaveHistoryRequest* req) {
  if (req == nullptr) return kMissingRequest;
  return First([&] { return RequireNonZeroInt64(req->game_id(), "game_id"); },
               [&] { return RequireNonEmpty(req->save_id(), "save_id"); });
}

grpc::Status ValidateCreateSnapshotRequest(const v2::CreateSnapshotRequest* req) {
  if (req == nullptr) return kMissingRequest;
  return First([&] { return RequireNonZeroInt64(req->game_id(), "game_id"); },
               [&] { return RequireNonEmpty(req->save_id(), "save_id"); });
}

grpc::Status ValidateRestoreSnapshotRequest(const v2::RestoreSnapshotRequest* req, std::string_view home) {
  if (req == nullptr) return kMissingRequest;
  return First([&] { return RequireNonZeroInt64(req->game_id(), "game_id"); },
               [&] { return RequireNonEmpty(req->save_id(), "save_id"); },
               [&] { return RequireNonZeroInt64(req->history_id(), "history_id"); },
               [&] {
                 // An unset target falls through to the default case and is accepted.
                 switch (req->target_case()) {
                   case v2::RestoreSnapshotRequest::kTargetSaveId:
                     return RequireNonEmpty(req->target_save_id(), "target_save_id");
                   // The destination rules run only once the path is known to be non-empty.
                   case v2::RestoreSnapshotRequest::kDestinationPath: {
                     grpc::Status s = RequireNonEmpty(req->destination_path(), "destination_path");
                     return s.ok() ? CheckDestination(req->destination_path(), home) : s;
                   }
                   default:
                     return grpc::Status::OK;
                 }
               });
}

// One entry for the game's own location plus one per save, each tagged with the game's id and
// name.
std::vector<GuardedPath> GuardedPathsOf(const std::vector<v2::MonitoredGame>& games) {
  std::vector<GuardedPath> out;
  for (const auto& g : games) {
    out.push_back({g.monitored_location(), g.game_id(), g.game_name()});
    for (const auto& s : g.saves()) out.push_back({s.monitored_location(), g.game_id(), g.game_name()});
  }
  return out;
}

grpc::Status CheckCustomDestination(std::string_view dest, const std::vector<GuardedPath>& guarded) {
  // The destination is cleaned here rather than refused when unclean.
  const std::string lexical = path::Clean(dest);
  const std::string dests[] = {lexical, Resolve(lexical, false)};
  // The swap moves the destination itself aside: a link there is replaced, not what it points at.
  const std::optional<FileID> dest_id = IDOf(lexical, false);
  // The folders the new copy would land in, as the system resolves them.
  std::vector<FileID> dest_folders;
  // Only existing ancestors are kept, resolved through links; the destination itself is left out.
  for (const auto& a : SelfAndAncestors(lexical)) {
    if (a == lexical) continue;
    if (auto id = IDOf(a, true)) dest_folders.push_back(*id);
  }
  auto is_or_contains = [&](const GuardedPath& g) {
    return Invalid(Sprintf("destination_path %q is or contains %s, which %s monitors; choose a folder outside it", dest,
                           g.path, GameLabel(g)));
  };
  auto is_inside = [&](const GuardedPath& g, const std::string& held) {
    return Invalid(Sprintf("destination_path %q is inside %s, which %s monitors; choose a folder outside it", dest,
                           held, GameLabel(g)));
  };
  for (const auto& g : guarded) {
    // Empty or relative monitored locations are skipped.
    if (g.path.empty() || !path::IsAbs(g.path)) continue;
    const std::string held = path::Clean(g.path);
    // The destination and the guarded path, each as spelled and as it leads.
    for (const auto& h : {held, Resolve(held, true)}) {
      for (const auto& d : dests) {
        // A destination equal to or above the guarded path is reported as containing it; one
        // strictly below it, as being inside it.
        if (IsSameOrAncestor(d, h)) return is_or_contains(g);
        if (d.size() > h.size() && IsSameOrAncestor(h, d)) return is_inside(g, held);
      }
    }
    // The guarded path and its folders, spelled as written and as resolved.
    for (const auto& a : SelfAndAncestors(held)) {
      for (bool follow : {false, true}) {
        if (auto id = IDOf(a, follow); id && dest_id && *id == *dest_id) return is_or_contains(g);
      }
    }
    // If the guarded folder is the same file as a folder the copy would land in, the destination
    // is inside it, however either is spelled.
    if (auto held_id = IDOf(held, true)) {
      for (const auto& f : dest_folders) {
        if (f == *held_id) return is_inside(g, held);
      }
    }
  }
  return grpc::Status::OK;
}

// Expands each game into its guarded paths, then runs the same check.
grpc::Status CheckCustomDestination(std::string_view dest, const std::vector<v2::MonitoredGame>& games) {
  return CheckCustomDestination(dest, GuardedPathsOf(games));
}

grpc::Status ValidateGetOperationRequest(const v2::GetOperationRequest* req) {
  if (req == nullptr) return kMissingRequest;
  return RequireNonEmpty(req->op_id(), "op_id");
}

grpc::Status ValidateDeleteSaveHistoryItemRequest(const v2::DeleteSaveHistoryItemRequest* req) {
  if (req == nullptr) return kMissingRequest;
  return RequireNonZeroInt64(req->history_id(), "history_id");
}

grpc::Status ValidateRefreshSaveHistoryRequest(const v2::RefreshSaveHistoryRequest* req) {
  if (req == nullptr) return kMissingRequest;
  // game_id is optional here; only when it is present must it be non-zero.
  if (req->has_game_id()) return RequireNonZeroInt64(req->game_id(), "game_id");
  return grpc::Status::OK;
}

grpc::Status ValidateRefreshCatalogRequest(const v2::RefreshCatalogRequest* req) {
  if (req == nullptr) return kMissingRequest;
  if (req->has_game_id()) return RequireNonZeroInt64(req->game_id(), "game_id");
  return grpc::Status::OK;
}

}  // namespace vn::rpc
