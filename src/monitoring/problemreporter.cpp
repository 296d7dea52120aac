/*
 * Implements the reporter: MaybeReport filters a snapshot request, records its layout version in
 * `reported_` under `mu_` and hands the report to the bounded queue without waiting. Run drains
 * that queue on its own task and passes each report to Post, which makes one backend call with a
 * 10-second limit and logs the outcome.
 */
#include "monitoring/problemreporter.h"

#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace vn::monitoring {

ProblemReporter::ProblemReporter(std::shared_ptr<restapi::ClientIface> client) : client_(std::move(client)) {}

void ProblemReporter::MaybeReport(const snapshot::SnapshotRequest& req) {
  // Only a failed name rule of a canonical layout with a nonzero id qualifies.
  if (!req.NameExtractionFailed || req.LayoutSource != "canonical" || req.LayoutID == 0) return;
  {
    std::lock_guard lock(mu_);
    // Checking and recording in one insert, under the lock, lets two racing drivers post the same
    // version once. The key stays recorded even when the send below drops the report, so that
    // version is never queued again.
    if (!reported_.insert({req.LayoutID, req.LayoutVersion, "name_extraction"}).second) return;
  }
  LayoutProblemReport r{req.GameID, req.LayoutID, static_cast<int32_t>(req.LayoutVersion), "name_extraction"};
  // TrySend never waits, which keeps the caller's turn short.
  if (!queue_.TrySend(r)) {
    Log().Warn("monitoring: layout problem report channel full; dropped",
               {F("game_id", r.gameID), F("layout_id", r.layoutID), F("layout_version", r.layoutVersion)});
  }
}

void ProblemReporter::Run(const Context& ctx) {
  for (;;) {
    auto r = queue_.Recv(ctx);
    if (!r) return;
    Post(ctx, *r);
  }
}

void ProblemReporter::Post(const Context& ctx, const LayoutProblemReport& r) {
  // The limit is derived from `ctx`, so cancelling the worker's context also cuts a pending post
  // short.
  auto [call_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  Error err = client_ ? client_->CreateLayoutProblemReport(call_ctx, r.gameID, {r.layoutID, r.layoutVersion, r.problemType})
                      : Error::New("monitoring: no backend client");
  cancel();
  std::vector<Field> f{F("game_id", r.gameID), F("layout_id", r.layoutID), F("layout_version", r.layoutVersion),
                       F("problem_type", r.problemType)};
  if (!err.ok()) {
    // The error goes first among the log fields.
    f.insert(f.begin(), Err(err));
    Log().Log(LogLevel::kWarn, "monitoring: layout problem report failed (best-effort)", f);
  } else {
    Log().Log(LogLevel::kInfo, "monitoring: layout problem reported", f);
  }
}

}  // namespace vn::monitoring
