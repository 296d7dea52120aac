// Layout problem reports: a canonical layout whose name rule failed is reported to the backend
// once per layout version and problem kind for the life of the process, from a task of its own.
#include "base/format.h"
#include "base/log.h"
#include "monitoring/monitoring.h"

namespace vn::monitoring {

void Monitoring::maybeReportLayoutProblem(const snapshot::SnapshotRequest& req) {
  if (!req.NameExtractionFailed || req.LayoutSource != "canonical" || req.LayoutID == 0) return;
  {
    std::lock_guard lock(reportMu_);
    if (!reportedProblems_.insert({req.LayoutID, req.LayoutVersion, "name_extraction"}).second) return;
  }
  LayoutProblemReport r{req.GameID, req.LayoutID, static_cast<int32_t>(req.LayoutVersion), "name_extraction"};
  if (!problemReportReqs_.TrySend(r)) {
    Log().Warn("monitoring: layout problem report channel full; dropped",
               {F("game_id", r.gameID), F("layout_id", r.layoutID), F("layout_version", r.layoutVersion)});
  }
}

void Monitoring::runProblemReportWorker(const Context& ctx) {
  for (;;) {
    auto r = problemReportReqs_.Recv(ctx);
    if (!r) return;
    postLayoutProblemReport(ctx, *r);
  }
}

void Monitoring::postLayoutProblemReport(const Context& ctx, const LayoutProblemReport& r) {
  auto [callCtx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  Error err = client_ ? client_->CreateLayoutProblemReport(callCtx, r.gameID, {r.layoutID, r.layoutVersion, r.problemType})
                      : Error::New("monitoring: no backend client");
  cancel();
  std::vector<Field> f{F("game_id", r.gameID), F("layout_id", r.layoutID), F("layout_version", r.layoutVersion),
                       F("problem_type", r.problemType)};
  if (err) {
    f.insert(f.begin(), Err(err));
    Log().Log(LogLevel::kWarn, "monitoring: layout problem report failed (best-effort)", f);
  } else {
    Log().Log(LogLevel::kInfo, "monitoring: layout problem reported", f);
  }
}

}  // namespace vn::monitoring
