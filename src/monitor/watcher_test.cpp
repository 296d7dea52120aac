/*
 * Drives the file watcher against real folders in a temporary directory: each test builds a
 * Watcher, registers roots with their own event queues, changes the disk, then waits, with a
 * bound, for the expected FSEvent or for the watch index to reach a state. WatcherTest gives each
 * test a fresh watcher and a root holding a/b. UnreadableRootTest swaps in a root check that can
 * refuse on demand, since chmod takes nothing away from a process running as root. HeldWalk stalls
 * a walk at its seam, as a slow disk would. Each fixture closes its watcher in TearDown, which
 * waits for the event task.
 */
#include "monitor/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <condition_variable>
#include <fstream>
#include <future>
#include <functional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/testutil.h"

namespace vn::monitor {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Append mode creates a missing file and adds to an existing one, so each call gives at least a
// write record; an empty text still creates the file, which the overflow test relies on.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// A failed ASSERT here returns only from this helper, so the calling test goes on and gtest still
// records the failure.
void Mkdirs(const std::string& path) { ASSERT_FALSE(MkdirAll(path, 0755)); }

// Takes events until one satisfies `pred`; fails the test after a generous bound.
FSEvent WaitFor(const EventQueue& q, const std::function<bool(const FSEvent&)>& pred) {
  // One 20 s deadline covers the whole search, not each receive. Events that do not match are
  // consumed and lost to later waits on the same queue.
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  for (;;) {
    auto ev = q.Recv(ctx);
    // Recv fails once the deadline passes; an empty event is returned so the caller's checks fail
    // rather than crash.
    if (!ev) {
      cancel();
      ADD_FAILURE() << "no matching event: " << ev.error().Text();
      return {};
    }
    if (pred(*ev)) {
      cancel();
      return *ev;
    }
  }
}

// Waits (bounded) for a condition that the event task makes true.
bool Eventually(const std::function<bool()>& cond) {
  // Polls every millisecond for up to 20 s and returns false instead of failing, so the caller's
  // EXPECT names what never happened.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

FSEvent WaitForPath(const EventQueue& q, const std::string& path, Kind kind) {
  // Both fields must match, so for example a MetadataOnly event on the same path is skipped.
  return WaitFor(q, [&](const FSEvent& e) { return e.Path == path && e.Kind == kind; });
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = Watcher::New(Background());
    ASSERT_TRUE(w) << w.error().Text();
    w_ = *w;
    root_ = dir_ / "root";
    // Every test starts with three folders under the root (root, a, a/b) for the walk to watch.
    Mkdirs(root_ + "/a/b");
  }
  void TearDown() override { EXPECT_FALSE(w_->Close()); }

  void AddRoot(const std::string& id, const std::string& path, bool isDir, const EventQueue& q) {
    // The same flag is passed for isDir and recursive, with game id 7 and a default WalkControl
    // that nothing holds.
    ASSERT_FALSE(w_->AddRoot(7, id, path, isDir, isDir, q, {}));
  }

  TempDir dir_{"vn-watch"};
  std::shared_ptr<Watcher> w_;
  std::string root_;
  EventQueue q_{64};
};

TEST_F(WatcherTest, WritesAndAttributeChangesBelowAFolderRoot) {
  std::string f = root_ + "/a/b/save.dat";
  // The file exists before the root is added, so the later write is a change to a watched file,
  // not a creation.
  WriteText(f, "x");
  AddRoot("R1", root_, true, q_);

  WriteText(f, "more");
  FSEvent ev = WaitForPath(q_, f, Kind::ContentChanged);
  EXPECT_EQ(ev.GameID, 7);
  EXPECT_EQ(ev.SaveID, "R1");
  // A substring check, so an Op that joins several operations still passes.
  EXPECT_NE(ev.Op.find("WRITE"), std::string::npos);

  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  // A mode change must give exactly the CHMOD operation and count as MetadataOnly.
  ev = WaitFor(q_, [&](const FSEvent& e) { return e.Path == f && e.Op == "CHMOD"; });
  EXPECT_EQ(ev.Kind, Kind::MetadataOnly);
}

TEST_F(WatcherTest, FoldersMovedInAreWatchedWithTheirSubtreeAndMovedOutAreUnwatched) {
  AddRoot("R1", root_, true, q_);
  std::string outside = dir_ / "incoming";
  Mkdirs(outside + "/x/y");
  Mkdirs(outside + "/vn-restore-9/z");

  std::string moved = root_ + "/incoming";
  // A rename into the root brings a whole tree that the watcher never saw being built; it must be
  // walked.
  ASSERT_EQ(::rename(outside.c_str(), moved.c_str()), 0);
  WaitForPath(q_, moved, Kind::ContentChanged);
  // Checked right after the event because the new path is examined before its change is delivered;
  // vn-restore-9 is a restore artifact and stays unwatched.
  EXPECT_TRUE(w_->Watching(moved + "/x/y"));
  EXPECT_FALSE(w_->Watching(moved + "/vn-restore-9"));

  WriteText(moved + "/x/y/deep.sav", "1");
  WaitForPath(q_, moved + "/x/y/deep.sav", Kind::ContentChanged);

  std::string away = dir_ / "away";
  ASSERT_EQ(::rename(moved.c_str(), away.c_str()), 0);
  // Moving the folder out is reported at its old path, and the watches of its whole subtree go,
  // while the sibling a keeps its own.
  WaitForPath(q_, moved, Kind::ContentChanged);
  EXPECT_FALSE(w_->Watching(moved));
  EXPECT_FALSE(w_->Watching(moved + "/x/y"));
  EXPECT_TRUE(w_->Watching(root_ + "/a"));
}

TEST_F(WatcherTest, NewNestedFolderIsWatchedAndRemovedFolderUnwatched) {
  AddRoot("R1", root_, true, q_);
  Mkdirs(root_ + "/new/inner");
  WaitForPath(q_, root_ + "/new", Kind::ContentChanged);
  // The inner folder may have been made before or after the watch on "new": either way it ends up
  // watched, by the walk or by its own creation record.
  EXPECT_TRUE(Eventually([&] { return w_->Watching(root_ + "/new/inner"); }));

  // Removes a together with b; both watches must go once the event for a arrives.
  ASSERT_FALSE(RemoveAll(root_ + "/a"));
  WaitForPath(q_, root_ + "/a", Kind::ContentChanged);
  EXPECT_FALSE(w_->Watching(root_ + "/a"));
  EXPECT_FALSE(w_->Watching(root_ + "/a/b"));
}

TEST_F(WatcherTest, RestoreArtifactsAreNeverWatched) {
  // The artifact folder exists before the root is added, so this checks that the first walk skips
  // it while still watching a/b.
  Mkdirs(root_ + "/vn-restore-1/sub");
  AddRoot("R1", root_, true, q_);
  EXPECT_FALSE(w_->Watching(root_ + "/vn-restore-1"));
  EXPECT_TRUE(w_->Watching(root_ + "/a/b"));

  std::string staged = root_ + "/Slot1.__vn_tmp_new__";
  Mkdirs(staged);
  // A staged name made later still reaches the queue as a change, but gets no watch.
  WaitForPath(q_, staged, Kind::ContentChanged);
  EXPECT_FALSE(w_->Watching(staged));
}

TEST_F(WatcherTest, ALinkToAFolderMadeInTheRootIsNotFollowed) {
  AddRoot("R1", root_, true, q_);
  std::string elsewhere = dir_ / "elsewhere";
  Mkdirs(elsewhere + "/x/y");
  std::string link = root_ + "/a/drive";
  // The link points at a tree outside the root; following it would watch folders the root does not
  // own.
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  // The new path is examined before its change is delivered.
  WaitForPath(q_, link, Kind::ContentChanged);
  EXPECT_FALSE(w_->Watching(link));
  EXPECT_FALSE(w_->Watching(link + "/x"));
  EXPECT_FALSE(w_->Watching(link + "/x/y"));
}

TEST_F(WatcherTest, LosingTheRootReportsRootGone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string&)> lose;
  };
  const Case cases[] = {
      {"removed", [](const std::string& root, const std::string&) { ASSERT_FALSE(RemoveAll(root)); }},
      {"renamed", [](const std::string& root, const std::string& away) {
         ASSERT_EQ(::rename(root.c_str(), away.c_str()), 0);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root (lost0, lost1) and id, since all cases share q_; matching on
    // SaveID skips events left by earlier cases.
    std::string root = dir_ / ("lost" + std::to_string(n));
    Mkdirs(root + "/sub");
    std::string id = "L" + std::to_string(n++);
    AddRoot(id, root, true, q_);
    // The renamed case moves the root to root + ".moved", a sibling outside it; the removed case
    // ignores that second path.
    c.lose(root, root + ".moved");
    FSEvent ev = WaitFor(q_, [&](const FSEvent& e) { return e.SaveID == id && e.Kind == Kind::RootGone; });
    // RootGone names the root's own path, and the lost root can still be removed without error.
    EXPECT_EQ(ev.Path, root);
    EXPECT_FALSE(w_->RemoveRoot(7, id));
  }
}

TEST_F(WatcherTest, RegistrationRules) {
  AddRoot("R1", root_, true, q_);
  Error again = w_->AddRoot(7, "R1", root_, true, true, q_, {});
  // The duplicate is refused with the exact message, and the first registration stays.
  EXPECT_EQ(again.Text(), "monitor: saveID \"R1\" (game_id=7) already registered");
  EXPECT_FALSE(w_->RemoveRoot(7, "unknown"));
  EXPECT_FALSE(w_->RemoveRoot(7, "R1"));
  EXPECT_FALSE(w_->Watching(root_));

  // A file root that cannot be watched is not registered, so a later try with the same ids works.
  std::string file = dir_ / "profile.sav";
  // Unlike an unreadable folder root, a missing file root makes AddRoot fail and registers
  // nothing.
  Error missing = w_->AddRoot(7, "F1", file, false, false, q_, {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Text().starts_with("monitor: watch " + file + ": ")) << missing.Text();
  WriteText(file, "v1");
  AddRoot("F1", file, false, q_);
  WriteText(file, "v2");
  WaitForPath(q_, file, Kind::ContentChanged);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // Unlinking a file root is the loss of the root itself, not a content change.
  WaitForPath(q_, file, Kind::RootGone);
}

TEST_F(WatcherTest, NestedRootsBothHearChangesAndKeepSharedWatches) {
  EventQueue inner{64};
  AddRoot("OUTER", root_, true, q_);
  AddRoot("INNER", root_ + "/a", true, inner);
  std::string f = root_ + "/a/b/shared.sav";
  WriteText(f, "x");
  WaitForPath(q_, f, Kind::ContentChanged);
  // Both roots own the file's folder, and each gets its own copy of the event.
  WaitForPath(inner, f, Kind::ContentChanged);

  // Dropping the inner root keeps the outer root's watches on the same folders.
  EXPECT_FALSE(w_->RemoveRoot(7, "INNER"));
  // The watch on a/b stays because the outer root still owns it.
  EXPECT_TRUE(w_->Watching(root_ + "/a/b"));
  WriteText(f, "y");
  WaitForPath(q_, f, Kind::ContentChanged);
}

TEST_F(WatcherTest, QueueOverflowCountsAsAChangeOnEveryRoot) {
  std::string limitText;
  {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    in >> limitText;
  }
  // Falls back to 16384 when the limit cannot be read. Above 200000 the flood would take too long,
  // so the test is skipped.
  long limit = limitText.empty() ? 16384 : std::stol(limitText);
  if (limit > 200000) GTEST_SKIP() << "the kernel queue is too large to fill here: " << limit;

  std::string other = dir_ / "other";
  Mkdirs(other);
  EventQueue otherQ{64};
  EventQueue floodQ{static_cast<size_t>(limit) * 4};  // room for every record read before the hold
  AddRoot("R1", root_, true, floodQ);
  AddRoot("R2", other, true, otherQ);

  w_->HoldEventsForTest(true);
  // Every create gives at least one record: enough to overflow the kernel's queue even after the
  // event task's last read before the hold took effect.
  std::string flood = root_ + "/a/flood";
  // With a limit of 16384 this makes 20480 files while nothing is read, 4096 more than the kernel
  // queue holds; floodQ then has room for 65536 events.
  for (long i = 0; i < limit + 4096; i++) WriteText(flood + std::to_string(i), "");
  // This folder's creation record is lost in the overflow, so only the walk after the overflow can
  // find it.
  Mkdirs(root_ + "/a/made-while-lost");
  w_->HoldEventsForTest(false);

  // The overflow reaches a root that had no changes, as a ContentChanged on that root's own path.
  FSEvent ev = WaitFor(otherQ, [](const FSEvent& e) { return e.Op == "OVERFLOW"; });
  EXPECT_EQ(ev.Kind, Kind::ContentChanged);
  EXPECT_EQ(ev.Path, other);
  WaitFor(floodQ, [](const FSEvent& e) { return e.Op == "OVERFLOW"; });
  // A folder whose creation record was lost is watched all the same.
  EXPECT_TRUE(w_->Watching(root_ + "/a/made-while-lost"));
}

// A watcher whose root check fails with `refuse` (an errno, 0 for none) for the paths in `unreadable`:
// the process runs as root in CI, where a chmod 000 takes nothing away.
class UnreadableRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Watcher::Options opts;
    // Runs on the caller's thread during AddRoot and on the event task after attribute changes, so
    // the refusal fields are read under mu_.
    opts.checkRoot = [this](const std::string& path) -> Error {
      std::lock_guard lock(mu_);
      // Only the one chosen path is refused; every other path takes the real check.
      if (refuse_ != 0 && path == unreadable_) return Error::Sys("open", path, refuse_);
      return CheckReadable(path);
    };
    auto w = Watcher::New(Background(), opts);
    ASSERT_TRUE(w) << w.error().Text();
    w_ = *w;
    root_ = dir_ / "root";
    Mkdirs(root_ + "/a");
  }
  void TearDown() override { EXPECT_FALSE(w_->Close()); }

  // Refuse("", 0) turns refusal off.
  void Refuse(const std::string& path, int err) {
    std::lock_guard lock(mu_);
    unreadable_ = path;
    refuse_ = err;
  }

  std::mutex mu_;
  std::string unreadable_;
  int refuse_ = 0;
  TempDir dir_{"vn-watch"};
  std::shared_ptr<Watcher> w_;
  std::string root_;
};

TEST_F(UnreadableRootTest, ARootThatLosesAccessIsReportedByTheCauseOfTheError) {
  struct Case {
    int err;
    Kind want;
  };
  const Case cases[] = {
      {EACCES, Kind::RootPermissionDenied},
      {EPERM, Kind::RootPermissionDenied},
      {ENOTDIR, Kind::RootGone},
      {EIO, Kind::RootGone},
  };
  // ENOENT is checked only through classifyPathError, since refusing with it would make the root
  // look gone.
  EXPECT_EQ(classifyPathError(WithPath(root_, Error::Sys("open", root_, ENOENT))), Kind::RootGone);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // EIO and ENOTDIR both map to RootGone: ENOTDIR through the not-a-folder rule, EIO through the
    // default.
    EXPECT_EQ(classifyPathError(WithPath(root_, Error::Sys("open", root_, c.err))), c.want);
    // While watched: the mode of the root changes and the root can no longer be read.
    EventQueue q{64};
    std::string id = "R" + std::to_string(n++);
    // A new id per case (R0, R1 and so on), since each registration is removed again at the end of
    // its case.
    ASSERT_FALSE(w_->AddRoot(7, id, root_, true, true, q, {}));
    Refuse(root_, c.err);
    // The mode change gives an attribute record for the root, which makes the watcher check the
    // root again and meet the refusal.
    ASSERT_EQ(::chmod(root_.c_str(), 0), 0);
    // Skips the MetadataOnly events that the chmod itself may bring.
    FSEvent ev = WaitFor(q, [](const FSEvent& e) { return e.Kind != Kind::MetadataOnly; });
    EXPECT_EQ(ev.Kind, c.want);
    EXPECT_EQ(ev.SaveID, id);
    // The health event from the root check carries an empty path.
    EXPECT_EQ(ev.Path, "");
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    Refuse("", 0);
    EXPECT_FALSE(w_->RemoveRoot(7, id));
  }
}

TEST_F(UnreadableRootTest, ARootUnreadableWhenAddedIsRegisteredWithoutWatchesAndSaysWhy) {
  EventQueue q{64};
  Refuse(root_, EACCES);
  ASSERT_FALSE(w_->AddRoot(7, "R1", root_, true, true, q, {}));
  // The event is already queued when AddRoot returns, so a receive that does not wait is enough.
  auto ev = q.TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, Kind::RootPermissionDenied);
  EXPECT_FALSE(w_->Watching(root_));
  EXPECT_FALSE(w_->Watching(root_ + "/a"));
  // A folder root that is not there at all is gone.
  EventQueue gone{64};
  // A folder that was never there is reported as RootGone, not denied.
  ASSERT_FALSE(w_->AddRoot(7, "R2", dir_ / "never", true, true, gone, {}));
  ev = gone.TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, Kind::RootGone);
}

TEST_F(UnreadableRootTest, AFullQueueDropsTheErrorEventWithAWarning) {
  EventQueue q{1};
  // The queue, of capacity one, is already full, so the error event cannot fit; AddRoot must still
  // return at once and succeed.
  ASSERT_TRUE(q.TrySend(FSEvent{}));
  Refuse(root_, EACCES);
  ScopedLogCapture logs(LogLevel::kWarn);
  ASSERT_FALSE(w_->AddRoot(7, "R1", root_, true, true, q, {}));
  auto rec = logs->Find("monitor: root health channel full; dropping error event");
  ASSERT_TRUE(rec);
  // The warning names the root through save_id and game_id fields.
  EXPECT_EQ(rec->Text("save_id"), "R1");
  EXPECT_EQ(rec->Text("game_id"), "7");
}

// Past the system's watch limit a root is left unwatched, not reported lost: a lost root is
// watched for its return, which would find it at once and lose it again without end.
TEST(WatchLimit, ARootPastTheWatchLimitIsLeftUnwatchedNotLost) {
  TempDir dir("vn-watch-limit");
  const std::string root = dir / "root";
  Mkdirs(root + "/a");
  Watcher::Options opts;
  // Only the root folder fails, and with ENOSPC, as the system's watch limit would.
  opts.watchFault = [&](const std::string& path) -> Error {
    return path == root ? Error::Sys("inotify_add_watch", path, ENOSPC) : kOk;
  };
  auto w = Watcher::New(Background(), opts);
  ASSERT_TRUE(w) << w.error().Text();
  EventQueue q{64};
  ScopedLogCapture logs(LogLevel::kWarn);
  ASSERT_FALSE((*w)->AddRoot(7, "R1", root, true, true, q, {}));
  EXPECT_TRUE(logs->Find("monitor: failed to watch subdir"));
  // No event is queued and the walk goes on below the folder it could not watch.
  EXPECT_FALSE(q.TryRecv());
  EXPECT_FALSE((*w)->Watching(root));
  EXPECT_TRUE((*w)->Watching(root + "/a"));
  EXPECT_FALSE((*w)->Close());
}

// A walk held at the seam until the test lets go, as a slow disk holds it.
class HeldWalk {
 public:
  explicit HeldWalk(std::string under) : under_(std::move(under)) {}
  ~HeldWalk() { Release(); }
  // Paths outside under_ pass at once. With under_ "root/a", "root/a/b" is held but "root/ab" is
  // not, thanks to the added slash.
  WalkControl Control(Context ctx = Background()) {
    return {ctx, [this](const Context& c, const std::string& p) {
              if (p != under_ && !p.starts_with(under_ + "/")) return;
              std::unique_lock lock(mu_);
              held_ = true;
              cv_.notify_all();
              // The walk's context ends without a word to this condition variable: look again often.
              auto deadline = std::chrono::steady_clock::now() + 30s;
              // Ends on Release, on the end of the walk's context, or after 30 s so that a broken
              // test cannot hang for ever.
              while (!released_ && !c.IsDone() && std::chrono::steady_clock::now() < deadline) {
                cv_.wait_for(lock, 10ms);
              }
            }};
  }
  // False when no walk reached under_ within 20 s.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return held_; });
  }
  // The destructor also calls this, so a test that returns early still lets a held walk go.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string under_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(WatcherTest, ARootsWalkHoldsUpNeitherAnotherRootNorItsEvents) {
  const std::string other = dir_ / "other";
  Mkdirs(other);
  EventQueue otherQ(64);
  HeldWalk held(root_ + "/a");
  auto adding = std::async(std::launch::async, [&] { return w_->AddRoot(7, "R1", root_, true, true, q_, held.Control()); });
  // R1's walk is now stopped at a, before a's watch is added.
  ASSERT_TRUE(held.WaitHeld());

  auto second = std::async(std::launch::async, [&] { return w_->AddRoot(7, "R2", other, true, true, otherQ, {}); });
  // R2's whole registration and its events must get through while R1's walk is still held.
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  WriteText(other + "/f.sav", "x");
  WaitForPath(otherQ, other + "/f.sav", Kind::ContentChanged);
  EXPECT_FALSE(w_->Watching(root_ + "/a"));

  held.Release();
  EXPECT_FALSE(adding.get());
  // Once let go, the walk finishes R1's tree.
  EXPECT_TRUE(w_->Watching(root_ + "/a/b"));
}

TEST_F(WatcherTest, AWalkEndsWhenItsRootIsRemovedOrItsContextEnds) {
  {
    HeldWalk held(root_ + "/a");
    auto adding = std::async(std::launch::async, [&] { return w_->AddRoot(7, "R1", root_, true, true, q_, held.Control()); });
    ASSERT_TRUE(held.WaitHeld());
    // Removing the root while its walk is held changes its registration, so the walk stops quietly
    // and leaves no watches behind.
    ASSERT_FALSE(w_->RemoveRoot(7, "R1"));
    held.Release();
    EXPECT_FALSE(adding.get());
    EXPECT_EQ(w_->WatchedPaths(), 0u);
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    HeldWalk held(root_ + "/a");
    auto adding = std::async(std::launch::async, [&] { return w_->AddRoot(7, "R2", root_, true, true, q_, held.Control(ctx)); });
    ASSERT_TRUE(held.WaitHeld());
    // The hook sees the context end and returns; the walk then stops at the next folder with the
    // context's error.
    cancel();
    EXPECT_TRUE(Is(adding.get(), ErrCanceled));
    EXPECT_FALSE(w_->Watching(root_ + "/a/b"));
    // A registration asked for once the context has ended leaves nothing behind.
    EXPECT_TRUE(Is(w_->AddRoot(7, "R3", root_, true, true, q_, WalkControl{ctx, {}}), ErrCanceled));
    // R2 was registered with the watches made before the cancel; removing it brings the count back
    // to zero.
    EXPECT_FALSE(w_->RemoveRoot(7, "R2"));
    EXPECT_EQ(w_->WatchedPaths(), 0u);
  }
}

TEST_F(WatcherTest, FolderWatchesShareTheInstanceWithRootsAndEndWhenDropped) {
  // Atomic because the callback runs on the event task while the test thread reads it.
  std::atomic<int> calls = 0;
  AddRoot("R1", root_, true, q_);
  auto id = w_->WatchFolder(root_ + "/a", [&] { calls++; });
  ASSERT_TRUE(id) << id.error().Text();
  WriteText(root_ + "/a/new.sav", "x");
  WaitForPath(q_, root_ + "/a/new.sav", Kind::ContentChanged);
  EXPECT_TRUE(Eventually([&] { return calls > 0; }));
  // Dropping the folder watch keeps the root's watch on the same folder, and the other way round.
  w_->UnwatchFolder(*id);
  EXPECT_TRUE(w_->Watching(root_ + "/a"));
  WriteText(root_ + "/a/new.sav", "y");
  WaitForPath(q_, root_ + "/a/new.sav", Kind::ContentChanged);
  id = w_->WatchFolder(root_ + "/a", [&] { calls++; });
  ASSERT_TRUE(id);
  // The reverse case: with the root gone, the folder watch alone still gets change records.
  ASSERT_FALSE(w_->RemoveRoot(7, "R1"));
  int before = calls;
  WriteText(root_ + "/a/other.sav", "z");
  EXPECT_TRUE(Eventually([&] { return calls > before; }));
  // A folder that does not exist gives the notifier's error instead of an id.
  EXPECT_FALSE(w_->WatchFolder(dir_ / "missing", [] {}));
}

TEST(WatcherLifetime, CancellingTheContextOrClosingEndsTheEventTask) {
  auto [ctx, cancel] = WithCancel(Background());
  auto w = Watcher::New(ctx);
  ASSERT_TRUE(w);
  cancel();
  EXPECT_FALSE((*w)->Close());  // joins the task; would hang if cancellation were missed
  // A second Close still reports no error.
  EXPECT_FALSE((*w)->Close());
}

TEST(WatcherKinds, TextForms) {
  EXPECT_EQ(KindText(Kind::ContentChanged), "ContentChanged");
  EXPECT_EQ(KindText(Kind::RootPermissionDenied), "RootPermissionDenied");
  // A value outside the enum gives "Unknown"; OpText joins set flags with "|", CREATE before
  // CHMOD.
  EXPECT_EQ(KindText(static_cast<Kind>(9)), "Unknown");
  EXPECT_EQ(OpText(OpCreate | OpChmod), "CREATE|CHMOD");
}

}  // namespace
}  // namespace vn::monitor
