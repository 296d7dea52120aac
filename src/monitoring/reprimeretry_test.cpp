#include "monitoring/reprimeretry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "base/log.h"
#include "base/task.h"

namespace vn::monitoring {
namespace {

using namespace std::chrono_literals;

// The engine's side of the retry: each retry of the skipped games takes the next scripted outcome
// and reports it on `tries`; each ended task reports on `ended`.
struct Outcome {
  size_t left;    // the skipped games left after this try
  bool answered;  // whether the backend answered one of its reads
};

class ReprimeRetryTest : public ::testing::Test {
 protected:
  ~ReprimeRetryTest() override {
    cancel_();
    tasks_.Wait();
  }

  ReprimeRetry::Callbacks Callbacks() {
    return {
        .retry_skipped =
            [this](const Context&, bool* answered) {
              Outcome o;
              {
                std::lock_guard lock(mu_);
                o = script_.empty() ? Outcome{left_, false} : script_.front();
                if (!script_.empty()) script_.pop_front();
                left_ = o.left;
              }
              if (o.answered) *answered = true;
              (void)tries_.TrySend(o);
            },
        .run_catalog_batch = [this](const std::string& trigger) { (void)batches_.TrySend(trigger); },
        .games_left =
            [this] {
              std::lock_guard lock(mu_);
              return left_;
            },
        .start =
            [this](std::string name, std::function<void(const Context&)> fn) {
              tasks_.Go(std::move(name), [this, fn = std::move(fn)] {
                fn(ctx_);
                (void)ended_.TrySend(true);
              });
              return true;
            },
    };
  }

  void Script(size_t left, std::vector<Outcome> outcomes) {
    std::lock_guard lock(mu_);
    left_ = left;
    script_.assign(outcomes.begin(), outcomes.end());
  }

  // Lets the armed pause run out and waits for the try it ends in.
  void TryAfter(std::chrono::nanoseconds pause) {
    ASSERT_TRUE(clock_.BlockUntil(1, 30s));
    clock_.Advance(pause);
    ASSERT_TRUE(tries_.RecvFor(Background(), 30s));
  }

  // The pauses the task armed after its tries so far, as logged.
  static std::vector<std::string> Pauses(ScopedLogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs->FindAll("monitoring: stored games not built yet; retrying")) out.push_back(r.Text("in"));
    return out;
  }

  FakeClock clock_;
  std::mutex mu_;
  size_t left_ = 0;
  std::deque<Outcome> script_;
  Chan<Outcome> tries_{16};
  Chan<std::string> batches_{16};
  Chan<bool> ended_{16};
  Context ctx_;
  CancelFunc cancel_;
  WaitGroup tasks_;
  ReprimeRetry retry_{clock_, 2s, 1min, Callbacks()};

  void SetUp() override { std::tie(ctx_, cancel_) = WithCancel(Background()); }
};

TEST_F(ReprimeRetryTest, TheTaskEndsOnceNoGameIsLeftAndNoBatchWaits) {
  Script(2, {{1, true}, {0, true}});
  retry_.Start();
  retry_.Start();  // one task at most
  ASSERT_NO_FATAL_FAILURE(TryAfter(2s));
  ASSERT_NO_FATAL_FAILURE(TryAfter(4s));
  ASSERT_TRUE(ended_.RecvFor(Background(), 30s));
  EXPECT_FALSE(tries_.TryRecv());
  EXPECT_FALSE(batches_.TryRecv());

  // Ended, a task starts again when asked.
  Script(1, {{0, true}});
  retry_.Start();
  ASSERT_NO_FATAL_FAILURE(TryAfter(2s));
  ASSERT_TRUE(ended_.RecvFor(Background(), 30s));
  cancel_();
  tasks_.Wait();
  EXPECT_FALSE(ended_.TryRecv());  // each Start ran one task
}

// A batch parked while the backend is out of reach keeps the task going with no game left; the
// first answer after the outage ends the pause at once, runs the batch and starts the pauses over.
TEST_F(ReprimeRetryTest, TheBackendsAnswerRunsTheWaitingBatchAndResetsThePauses) {
  ScopedLogCapture logs(LogLevel::kInfo);
  retry_.SetBackendOffline(true);
  Script(1, {{1, false}, {1, false}, {1, true}});
  retry_.DeferBatch("auto_on_start");
  ASSERT_NO_FATAL_FAILURE(TryAfter(2s));
  ASSERT_NO_FATAL_FAILURE(TryAfter(4s));
  EXPECT_FALSE(batches_.TryRecv());

  ASSERT_TRUE(clock_.BlockUntil(1, 30s));
  const uint64_t armed = clock_.Schedules();
  retry_.BackendAnswered();
  ASSERT_TRUE(tries_.RecvFor(Background(), 30s));
  auto batch = batches_.RecvFor(Background(), 30s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, "auto_on_start");
  ASSERT_TRUE(clock_.BlockUntilSchedules(armed + 1, 30s));
  EXPECT_EQ(Pauses(logs), (std::vector<std::string>{"4000", "8000", "2000"}));  // in ms

  // The batch has run and no game is left: the task ends after its next try.
  Script(0, {});
  ASSERT_NO_FATAL_FAILURE(TryAfter(2s));
  ASSERT_TRUE(ended_.RecvFor(Background(), 30s));
  EXPECT_FALSE(batches_.TryRecv());
}

}  // namespace
}  // namespace vn::monitoring
