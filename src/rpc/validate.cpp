#include "rpc/validate.h"

#include <limits.h>
#include <stdlib.h>

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "rpc/errors.h"

namespace vn::rpc {

namespace {

grpc::Status Invalid(const std::string& message) { return ToStatusError(v2::ERROR_CODE_INVALID_ARGUMENT, message); }

const grpc::Status kMissingRequest = Invalid("request is required");

grpc::Status RequireNonEmpty(std::string_view value, std::string_view name) {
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
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// `p` with the symbolic links of its existing folders resolved; with `last`, of its last element
// too. Parts that do not exist yet are kept as written.
std::string ResolveLinks(const std::string& p, bool last) {
  std::string dir = last ? p : path::Dir(p);
  std::string rest = last ? "" : path::Base(p);
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf) != nullptr) return rest.empty() ? std::string(buf) : path::Join(buf, rest);
    if (dir == "/" || dir == ".") return p;
    rest = rest.empty() ? path::Base(dir) : path::Join(path::Base(dir), rest);
    dir = path::Dir(dir);
  }
}

grpc::Status CheckDestination(std::string_view dest, std::string_view home) {
  if (!path::IsAbs(dest) || path::Clean(dest) != dest) {
    return Invalid(Sprintf("destination_path %q must be an absolute, clean path", dest));
  }
  const std::string clean_home = home.empty() ? std::string() : path::Clean(home);
  if (dest == "/" || (!clean_home.empty() && path::IsAbs(clean_home) && IsSameOrAncestor(dest, clean_home))) {
    return Invalid(Sprintf("destination_path %q must not be the root, the home folder or one of its parents", dest));
  }
  return grpc::Status::OK;
}

}  // namespace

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
                 switch (req->target_case()) {
                   case v2::RestoreSnapshotRequest::kTargetSaveId:
                     return RequireNonEmpty(req->target_save_id(), "target_save_id");
                   case v2::RestoreSnapshotRequest::kDestinationPath: {
                     grpc::Status s = RequireNonEmpty(req->destination_path(), "destination_path");
                     return s.ok() ? CheckDestination(req->destination_path(), home) : s;
                   }
                   default:
                     return grpc::Status::OK;
                 }
               });
}

grpc::Status CheckCustomDestination(std::string_view dest, const std::vector<v2::MonitoredGame>& games) {
  const std::string lexical = path::Clean(dest);
  // The destination's own last element is what a swap moves aside, so it is kept as written.
  const std::string dests[] = {lexical, ResolveLinks(lexical, false)};
  for (const auto& g : games) {
    std::vector<std::string> kept = {g.monitored_location()};
    for (const auto& s : g.saves()) kept.push_back(s.monitored_location());
    for (const auto& k : kept) {
      if (k.empty() || !path::IsAbs(k)) continue;
      const std::string clean = path::Clean(k);
      for (const std::string& held : {clean, ResolveLinks(clean, false), ResolveLinks(clean, true)}) {
        for (const auto& d : dests) {
          if (!IsSameOrAncestor(d, held)) continue;
          const std::string game =
              g.game_name().empty() ? Sprintf("game %d", g.game_id()) : Sprintf("%q (game %d)", g.game_name(), g.game_id());
          return Invalid(Sprintf("destination_path %q is or contains %s, which %s monitors; choose a folder outside it",
                                 dest, k, game));
        }
      }
    }
  }
  return grpc::Status::OK;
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
  if (req->has_game_id()) return RequireNonZeroInt64(req->game_id(), "game_id");
  return grpc::Status::OK;
}

grpc::Status ValidateRefreshCatalogRequest(const v2::RefreshCatalogRequest* req) {
  if (req == nullptr) return kMissingRequest;
  if (req->has_game_id()) return RequireNonZeroInt64(req->game_id(), "game_id");
  return grpc::Status::OK;
}

}  // namespace vn::rpc
