/*
 * Defines the engine's error values, maps any error to a client error code through a fixed table,
 * and checks a MonitorSpec before it is used. validateMonitorSpec checks the location side and
 * then the layout side, each only when present, and returns the first violation. create_local
 * payloads go on to validateCreateLocalSpec. Every check failure wraps ErrMonitorSpecInvalid, so
 * ClientErrorCode reports each of them as an invalid argument.
 */
#include "monitoring/spec.h"

#include "base/format.h"
#include "monitoring/monitoring.h"
#include "restapi/restapi.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::monitoring {

const Error ErrNotMonitored = Error::New("monitoring: game is not currently monitored");
const Error ErrCatalogGameNotMonitored = Error::New("monitoring: catalog refresh: game not monitored");
const Error ErrLocationCacheMiss = Error::New("monitoring: location entry not in cache");
const Error ErrMonitorSpecInvalid = Error::New("monitoring: MonitorSpec invalid");
const Error ErrPathUnresolved = Error::New("monitoring: location template did not resolve to an existing path");
const Error ErrSaveRootUnresolved = Error::New("monitoring: save root could not be resolved for cloud-only restore");
const Error ErrSaveLayoutUnlocatable = Error::New("monitoring: save layout cannot be located without the save files");
const Error ErrUnsafeSavePath = Error::New("monitoring: reconstructed save path escapes the current root");
const Error ErrInvalidLayoutKind = Error::New("monitoring: invalid LayoutRef.Kind");
const Error ErrInvalidLayoutBody = Error::New("monitoring: invalid layout body");
const Error ErrLocationRefMismatch = Error::New("monitoring: monitored location does not match supplied uuid");
const Error ErrConflict = Error::New("monitoring: save_id conflict within game");
const Error ErrOffline = Error::New("monitoring: service is offline");
const Error ErrMissingSaveLayout = Error::New("monitoring: save_layout is required");
const Error ErrBusy = Error::New("monitoring: manual snapshot already in progress");

// Returns the code of the first row in kRows that err matches through Is, so an error carrying
// several values gets the code of the earliest listed one. For example, a Join of ErrOffline and
// ErrConflict gives CONFLICT because the conflict row comes first. An error that matches no row
// gives ERROR_CODE_UNSPECIFIED.
int ClientErrorCode(const Error& err) {
  using namespace client::v2;
  struct Row {
    const Error* value;
    ErrorCode code;
  };
  // Row order decides the code for an error carrying several values, so moving a row can change
  // the result. The two not-monitored values map differently: the plain one is an invalid argument
  // and the catalog-refresh one is not found. The backend client's offline kind has no row.
  static const Row kRows[] = {
      {&ErrNotFound, ERROR_CODE_NOT_FOUND},
      {&ErrNotMonitored, ERROR_CODE_INVALID_ARGUMENT},
      {&ErrCatalogGameNotMonitored, ERROR_CODE_NOT_FOUND},
      {&ErrLayoutCacheMiss, ERROR_CODE_NOT_FOUND},
      {&ErrLocationCacheMiss, ERROR_CODE_NOT_FOUND},
      {&ErrMonitorSpecInvalid, ERROR_CODE_INVALID_ARGUMENT},
      {&ErrPathUnresolved, ERROR_CODE_FAILED_PRECONDITION},
      {&ErrSaveRootUnresolved, ERROR_CODE_FAILED_PRECONDITION},
      {&ErrSaveLayoutUnlocatable, ERROR_CODE_FAILED_PRECONDITION},
      {&ErrUnsafeSavePath, ERROR_CODE_INVALID_ARGUMENT},
      {&ErrInvalidLayoutKind, ERROR_CODE_INVALID_ARGUMENT},
      {&ErrInvalidLayoutBody, ERROR_CODE_INVALID_ARGUMENT},
      {&ErrLocationRefMismatch, ERROR_CODE_FAILED_PRECONDITION},
      {&restapi::ErrInvalidArgument, ERROR_CODE_INVALID_ARGUMENT},
      {&ErrMissingSaveLayout, ERROR_CODE_INVALID_ARGUMENT},
      {&ErrConflict, ERROR_CODE_CONFLICT},
      {&ErrBusy, ERROR_CODE_BUSY},
      {&ErrOffline, ERROR_CODE_OFFLINE},
      {&restapi::ErrAuthRequired, ERROR_CODE_AUTH_REQUIRED},
  };
  for (const Row& r : kRows) {
    if (Is(err, *r.value)) return r.code;
  }
  return ERROR_CODE_UNSPECIFIED;
}

// Checks the path shape, then the platform list, then debounce, then the compatible layout ids,
// and returns the first failure wrapped around ErrMonitorSpecInvalid.
Error validateCreateLocalSpec(const LocalLocationSpec& spec) {
  const auto& p = spec.Path;
  // Each has_value converts to 0 or 1, so this counts the present members. No member, or File and
  // Dir both set (a count of 2), fails.
  int set = p.File.has_value() + p.Dir.has_value() + p.Files.has_value() + p.Dirs.has_value();
  if (set != 1) {
    return Errorf("%w: location.create_local.path must set exactly one of file/dir/files/dirs (SLOC001)",
                  ErrMonitorSpecInvalid);
  }
  // Files and Dirs pass the one-member rule but are rejected here, so only a single File or a
  // single Dir gets past this point.
  if (p.Files) {
    return Errorf("%w: location.create_local.path.files is not supported by vn-service path expansion yet; use file or dir",
                  ErrMonitorSpecInvalid);
  }
  if (p.Dirs) {
    return Errorf("%w: location.create_local.path.dirs is not supported by vn-service path expansion yet; use file or dir",
                  ErrMonitorSpecInvalid);
  }
  if (spec.Platform.empty()) {
    return Errorf("%w: location.create_local.platform must be non-empty (SLOC002)", ErrMonitorSpecInvalid);
  }
  for (const auto& pl : spec.Platform) {
    // The comparison is exact and case-sensitive, so "Linux" fails and the loop stops at the first
    // bad entry.
    if (pl != "linux" && pl != "macos" && pl != "windows") {
      return Errorf("%w: location.create_local.platform[*] = %q invalid; allowed {windows, macos, linux} (SLOC002)",
                    ErrMonitorSpecInvalid, pl);
    }
  }
  if (spec.DebounceSeconds < 0) {
    return Errorf("%w: location.create_local.debounce_seconds must be >= 0", ErrMonitorSpecInvalid);
  }
  // Reports the first non-positive id with its index. For {5, 0, -1} the message names index 1 and
  // value 0, and -1 is never reached.
  for (size_t i = 0; i < spec.CompatibleLayoutIDs.size(); i++) {
    if (spec.CompatibleLayoutIDs[i] <= 0) {
      return Errorf("%w: location.create_local.compatible_layout_ids[%d] = %d must be > 0 (SLOC003)",
                    ErrMonitorSpecInvalid, static_cast<int64_t>(i), spec.CompatibleLayoutIDs[i]);
    }
  }
  return kOk;
}

namespace {

// Variant is matched case-sensitively, and ResolvedPath and ExpansionOverrides are not checked. A
// use ref of kind local needs only a non-empty UUID, and its ID is ignored. Proposal and canonical
// refs need a positive ID, and their UUID is ignored.
Error validateLocation(const LocationSpec& loc) {
  const Error& bad = ErrMonitorSpecInvalid;
  if (loc.Variant.empty()) return Errorf("%w: location.variant must be set when location is non-nil", bad);
  if (loc.Variant == "use") {
    if (!loc.Use) return Errorf("%w: location.use is nil", bad);
    const auto& r = *loc.Use;
    if (r.Kind == "local") {
      if (r.UUID.empty()) return Errorf("%w: location.use.uuid must be non-empty for kind %q", bad, r.Kind);
    } else if (r.Kind == "proposal" || r.Kind == "canonical") {
      if (r.ID <= 0) return Errorf("%w: location.use.id must be positive for kind %q", bad, r.Kind);
    } else {
      return Errorf("%w: location.use.kind must be canonical / local / proposal, got %q", bad, r.Kind);
    }
    return kOk;
  }
  if (loc.Variant == "create_local") {
    if (!loc.CreateLocal) return Errorf("%w: location.create_local payload is nil", bad);
    return validateCreateLocalSpec(*loc.CreateLocal);
  }
  // Only checks that the local UUID is present, not that it names an existing location.
  if (loc.Variant == "publish_local") {
    if (!loc.PublishLocal) return Errorf("%w: location.publish_local payload is nil", bad);
    if (loc.PublishLocal->LocalUUID.empty()) return Errorf("%w: location.publish_local.local_uuid is empty", bad);
    return kOk;
  }
  return Errorf("%w: unknown location.variant %q", bad, loc.Variant);
}

// A proposal ref must have a positive ID and version 0. A canonical ref must have a positive ID
// and a positive version. Kind local is rejected here, although location refs accept it.
Error validateLayout(const LayoutSpec& lay) {
  const Error& bad = ErrMonitorSpecInvalid;
  if (lay.Variant.empty()) return Errorf("%w: layout.variant must be set when layout is non-nil", bad);
  if (lay.Variant == "use") {
    if (!lay.Use) return Errorf("%w: layout.use is nil", bad);
    const auto& r = *lay.Use;
    if (r.Kind == "proposal") {
      if (r.ID <= 0) return Errorf("%w: layout.use.id must be positive", bad);
      if (r.Version != 0) return Errorf("%w: layout.use.version must be 0 for proposal refs (D23 immutability)", bad);
    } else if (r.Kind == "canonical") {
      if (r.ID <= 0) return Errorf("%w: layout.use.id must be positive", bad);
      if (r.Version <= 0) return Errorf("%w: layout.use.version must be > 0 for canonical refs", bad);
    } else {
      return Errorf("%w: layout.use.kind must be canonical / proposal, got %q", bad, r.Kind);
    }
    return kOk;
  }
  if (lay.Variant == "fork") {
    // Only the payload's presence is checked, so a fork with an empty name passes.
    if (!lay.Fork) return Errorf("%w: layout.fork payload is nil", bad);
    return kOk;
  }
  if (lay.Variant == "create_proposal") {
    if (!lay.CreateProposal) return Errorf("%w: layout.create_proposal payload is nil", bad);
    // The body must be non-empty, but its JSON is not parsed here.
    if (lay.CreateProposal->Body.empty()) return Errorf("%w: layout.create_proposal.body is empty", bad);
    return kOk;
  }
  return Errorf("%w: unknown layout.variant %q", bad, lay.Variant);
}

}  // namespace

// Location is checked before layout, so when both sides are invalid only the location error comes
// back. An absent side is skipped, so an empty spec passes, and ForceRescan is not checked.
Error validateMonitorSpec(const MonitorSpec& spec) {
  if (spec.Location) {
    if (Error e = validateLocation(*spec.Location)) return e;
  }
  if (spec.Layout) {
    if (Error e = validateLayout(*spec.Layout)) return e;
  }
  return kOk;
}

}  // namespace vn::monitoring
