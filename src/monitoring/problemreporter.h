// Layout problem reports: a canonical layout whose name rule failed is reported to the backend
// once per layout version and problem kind for the life of the reporter (the process's engine),
// from a task of its own. Reports are best-effort: a full queue or a failed post is logged, never
// retried.
//
// Threads: MaybeReport never blocks (a save driver's turn calls it); it takes the reporter's own
// lock, innermost in the engine's lock order. Run is the body of the engine's
// "monitoring-problem-report-worker" task: it blocks on its queue and on one post to the backend at
// a time (10 seconds at most), and returns once its context ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "base/chan.h"
#include "base/context.h"
#include "restapi/restapi.h"
#include "snapshot/records.h"

namespace vn::monitoring {

struct LayoutProblemReport {
  int64_t gameID = 0;
  int64_t layoutID = 0;
  int32_t layoutVersion = 0;
  std::string problemType;
};

class ProblemReporter {
 public:
  // `client` may be null: every post then fails.
  explicit ProblemReporter(std::shared_ptr<restapi::ClientIface> client);
  ProblemReporter(const ProblemReporter&) = delete;
  ProblemReporter& operator=(const ProblemReporter&) = delete;

  // Queues a report of the request's layout when its name rule failed, once per layout version.
  void MaybeReport(const snapshot::SnapshotRequest& req);
  // Posts the queued reports until `ctx` ends.
  void Run(const Context& ctx);

 private:
  void Post(const Context& ctx, const LayoutProblemReport& r);

  const std::shared_ptr<restapi::ClientIface> client_;
  Chan<LayoutProblemReport> queue_{16};
  std::mutex mu_;
  std::set<std::tuple<int64_t, int32_t, std::string>> reported_;  // layout id, version, problem kind
};

}  // namespace vn::monitoring
