/*
 * Turns one snapshot request into a timestamp skip, an up-to-date answer or a built archive. It
 * scans the payload, gates on modification times, hashes the payload, checks the id against the
 * completed ones, then fills a Manifest and passes it to BuildArchive.
 */
#include "snapshot/build.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "snapshot/identity.h"
#include "snapshot/payload.h"

namespace vn::snapshot {

Result<BuiltArchive> BuildSnapshot(const Context& ctx, const std::string& cache_dir, const SnapshotRequest& req,
                                   const BuildOptions& options) {
  // The clock is read twice: once for CheckStartedAt and once for the manifest's CreatedAt.
  auto now = [&] { return options.Now ? options.Now() : Time::Now(); };
  BuiltArchive out;
  out.OpID = req.OpID;
  out.CheckStartedAt = now();
  // The time is taken before scanning and moved back two seconds, keeping the nanoseconds. A clock
  // at 1765000000.25 gives 1764999998.25.
  out.CheckStartedAt.unix_seconds -= 2;

  // A slow disk makes the scan of a large save take seconds: a stop ends it at its next entry.
  auto step = [&](const std::string& path) -> Error {
    // The hook runs before the stop check, so a hook that cancels ctx ends the scan at that same
    // entry.
    if (options.ScanStep) options.ScanStep(ctx, path);
    return ctx.Err();
  };
  auto payload =
      ScanPayloadList(req.MonitoredLocation, req.PayloadSelection.Includes, req.PayloadSelection.Excludes, step);
  if (!payload) return Fail(Errorf("scan payload: %w", payload.error()));

  // The newest time covers the payload folders as well as its files, so deleting or renaming a
  // file (which only touches its folder) is captured too. The scan examined every entry just now.
  Time newest;
  bool has_file = false, has_time = false;
  // Index 0 is left out, so with no other entry has_file and has_time stay false. For example,
  // entries at 1000 s and one at 1000.5 s give newest 1000.5; a last time of 1000.5 goes on, while
  // 1001.5 is rejected unless forced.
  for (size_t i = 1; i < payload->size(); i++) {
    if (!payload->IsDir(i)) has_file = true;
    Time t = payload->Mtime(i);
    if (!has_time || t > newest) newest = t;
    has_time = true;
  }
  const bool go_on = !req.LastSnapshotPayloadMaxMtime || req.Force ||
                     (has_file && !(newest < *req.LastSnapshotPayloadMaxMtime));
  if (!go_on) {
    out.RejectedByTimestamp = true;
    return out;
  }

  auto id = ComputeSnapshotID(ctx, *payload);
  if (!id) return Fail(id.error());
  // This check ignores Force, so a forced build of content already stored still reports up to date
  // and writes nothing.
  if (std::find(req.CompletedSnapshotIDs.begin(), req.CompletedSnapshotIDs.end(), id->ID) !=
      req.CompletedSnapshotIDs.end()) {
    Log().Info("snapshot already up to date",
               {F("snapshot_id", id->ID), F("save_id", req.SaveID), F("game_id", req.GameID)});
    out.SnapshotID = id->ID;
    out.AlreadyUpToDate = true;
    return out;
  }
  if (options.AfterHashing) options.AfterHashing();

  Manifest m;
  m.SnapshotID = id->ID;
  m.GameID = req.GameID;
  m.SaveID = req.SaveID;
  m.CreatedAt = now().UTC();
  m.TotalBytes = id->TotalBytes;
  m.FileCount = id->FileCount;
  m.GameName = req.GameName;
  m.GameVersion = req.GameVersion;
  m.NameExtractionFailed = req.NameExtractionFailed;
  m.LayoutSource = req.LayoutSource;
  m.LayoutID = req.LayoutID;
  m.LayoutVersion = req.LayoutVersion;
  m.SaveLayout = req.SaveLayoutBody;

  auto archive = BuildArchive(ctx, *payload, cache_dir, m, ArchiveOptions{.SizeCap = options.SizeCap});
  if (!archive) return Fail(archive.error());
  Log().Info("snapshot built", {F("snapshot_id", id->ID), F("save_id", req.SaveID), F("game_id", req.GameID),
                                F("file_count", id->FileCount), F("size_bytes", archive->SizeBytes)});
  out.SnapshotID = id->ID;
  out.ArchivePath = archive->Path;
  out.ArchiveSizeBytes = archive->SizeBytes;
  out.DiskSizeBytes = id->TotalBytes;
  out.Manifest = std::move(m);
  out.IsManual = req.Trigger == TriggerManual;
  out.SaveName = req.SaveName;
  return out;
}

}  // namespace vn::snapshot
