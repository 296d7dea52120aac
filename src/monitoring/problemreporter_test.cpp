/*
 * Runs the reporter's Run on its own task against a fake backend and counts the posts each game
 * got. These tests check the once-per-version rule, the source, name-rule and layout-id filters,
 * and that a full queue drops the report with a single warning and does not block.
 */
#include "monitoring/problemreporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "fakebackend/fake_backend.h"
#include "monitoring/engine_fixture.h"

namespace vn::monitoring {
namespace {

using namespace std::chrono_literals;

snapshot::SnapshotRequest NameRuleFailed(int64_t game_id, int64_t layout_id, int32_t version,
                                         const std::string& source = "canonical") {
  snapshot::SnapshotRequest req;
  req.GameID = game_id;
  req.SaveID = "main";
  req.NameExtractionFailed = true;
  req.LayoutID = layout_id;
  req.LayoutVersion = version;
  req.LayoutSource = source;
  return req;
}

std::string ReportsPath(int64_t game_id) {
  return "/api/v1/games/" + std::to_string(game_id) + "/layout-problem-reports";
}

TEST(ProblemReporterTest, ReportsACanonicalLayoutsNameFailureOncePerVersion) {
  fakebackend::FakeBackend backend;
  ASSERT_FALSE(backend.Start());
  auto client = testing::SignedInClient(backend);
  ASSERT_TRUE(client);

  // In order, on one reporter; each case has its own game, so its posts can be told apart.
  struct Case {
    const char* name;
    snapshot::SnapshotRequest req;
    bool posted;
  };
  // Same shape as a failing case, but with the failure flag cleared.
  auto name_rule_worked = NameRuleFailed(13, 203, 1);
  name_rule_worked.NameExtractionFailed = false;
  // Only the first and third cases post. The second repeats layout 201 version 3 from another
  // game, so it is deduplicated across games.
  const Case cases[] = {
      {"first failure of a layout version", NameRuleFailed(10, 201, 3), true},
      {"the same version again, from another game", NameRuleFailed(11, 201, 3), false},
      {"a newer version", NameRuleFailed(12, 201, 4), true},
      {"a name rule that worked", name_rule_worked, false},
      {"a proposal's layout", NameRuleFailed(14, 204, 1, "proposal"), false},
      {"no layout id", NameRuleFailed(15, 0, 1), false},
  };
  ScopedLogCapture logs(LogLevel::kInfo);
  ProblemReporter reporter(client);
  auto [ctx, cancel] = WithCancel(Background());
  // `ctx` is copied into the lambda, so Run keeps a context of its own.
  Task task = Go("problem-reporter", [&reporter, ctx = ctx] { reporter.Run(ctx); });
  for (const auto& c : cases) reporter.MaybeReport(c.req);
  // Reports are posted in order: once the last one is reported, every one before it has been handled.
  reporter.MaybeReport(NameRuleFailed(99, 999, 1));
  auto last_reported = [&] {
    for (const auto& r : logs->FindAll("monitoring: layout problem reported")) {
      if (r.Text("game_id") == "99") return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!last_reported() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Joining after the cancel ensures Run has returned before the backend's request log is read.
  cancel();
  task.Join();
  ASSERT_TRUE(last_reported());
  for (const auto& c : cases) {
    EXPECT_EQ(backend.RequestsTo("POST", ReportsPath(c.req.GameID)).size(), c.posted ? 1u : 0u) << c.name;
  }
}

TEST(ProblemReporterTest, AFullQueueDropsTheReportWithoutWaiting) {
  // Without Run, nothing drains the queue of 16. The 17 distinct layouts fill it, and only the
  // 17th is dropped, which gives exactly one warning.
  ProblemReporter reporter(nullptr);  // nothing serves the queue
  ScopedLogCapture logs(LogLevel::kWarn);
  for (int64_t layout = 1; layout <= 17; layout++) reporter.MaybeReport(NameRuleFailed(10, layout, 1));
  auto drops = logs->FindAll("monitoring: layout problem report channel full; dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].level, LogLevel::kWarn);
}

}  // namespace
}  // namespace vn::monitoring
