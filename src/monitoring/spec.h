// What a caller asks of MonitorGame (the save location side and the save layout side), its checks,
// and the engine's error values with the client error codes under which the service reports them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "openapi/unions.h"
#include "store/document.h"

namespace vn::monitoring {

// ErrNotFound and ErrLayoutCacheMiss are declared in monitoring.h.
extern const Error ErrNotMonitored;             // "monitoring: game is not currently monitored"
extern const Error ErrCatalogGameNotMonitored;  // "monitoring: catalog refresh: game not monitored"
extern const Error ErrLocationCacheMiss;        // "monitoring: location entry not in cache"
extern const Error ErrMonitorSpecInvalid;       // "monitoring: MonitorSpec invalid"
extern const Error ErrPathUnresolved;           // "monitoring: location template did not resolve to an existing path"
extern const Error ErrSaveRootUnresolved;       // "monitoring: save root could not be resolved for cloud-only restore"
extern const Error ErrSaveLayoutUnlocatable;    // "monitoring: save layout cannot be located without the save files"
extern const Error ErrUnsafeSavePath;           // "monitoring: reconstructed save path escapes the current root"
extern const Error ErrInvalidLayoutKind;        // "monitoring: invalid LayoutRef.Kind"
extern const Error ErrInvalidLayoutBody;        // "monitoring: invalid layout body"
extern const Error ErrLocationRefMismatch;      // "monitoring: monitored location does not match supplied uuid"
extern const Error ErrConflict;                 // "monitoring: save_id conflict within game"
extern const Error ErrOffline;                  // "monitoring: service is offline"
extern const Error ErrMissingSaveLayout;        // "monitoring: save_layout is required"
extern const Error ErrBusy;                     // "monitoring: manual snapshot already in progress"

// The client error code (a value of the protocol's ErrorCode) of an error that wraps one of the
// engine's values or the backend client's invalid-argument or sign-in-required kind, first match
// in a fixed order; 0 (unspecified) for any other error.
int ClientErrorCode(const Error& err);

struct LocalLocationSpec {
  openapi::GameSaveLocationPath Path;
  std::vector<std::string> Platform;
  int64_t DebounceSeconds = 0;
  std::vector<int64_t> CompatibleLayoutIDs;
};

struct PublishLocalSpec {
  std::string LocalUUID;
};

struct LocationSpec {
  std::string Variant;  // "use", "create_local" or "publish_local"
  std::optional<store::LocationRef> Use;
  std::optional<LocalLocationSpec> CreateLocal;
  std::optional<PublishLocalSpec> PublishLocal;
  std::string ResolvedPath;
  std::map<std::string, std::vector<std::string>> ExpansionOverrides;
};

struct CreateProposalReq {
  std::string Name;
  std::string Body;  // raw JSON bytes of a layout document
  std::optional<int64_t> ForkedFromLayoutID;
  std::optional<int32_t> ForkedFromLayoutVersion;
};

struct ForkSpec {
  std::string Name;
};

struct LayoutSpec {
  std::string Variant;  // "use", "create_proposal" or "fork"
  std::optional<store::LayoutRef> Use;
  std::optional<CreateProposalReq> CreateProposal;
  std::optional<ForkSpec> Fork;
};

struct MonitorSpec {
  std::optional<LocationSpec> Location;
  std::optional<LayoutSpec> Layout;
  // A rebuild of a monitored game starts every save afresh instead of carrying its last check
  // time and last snapshot id over.
  bool ForceRescan = false;
};

// The first violation in a MonitorSpec, wrapped around ErrMonitorSpecInvalid; kOk when it passes.
Error validateMonitorSpec(const MonitorSpec& spec);
Error validateCreateLocalSpec(const LocalLocationSpec& spec);

}  // namespace vn::monitoring
