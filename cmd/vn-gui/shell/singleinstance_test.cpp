/*
 * Checks that a second start with the same id hands its message to the first, that the lock folder
 * is created with mode 0700, that a new start takes over once the first is destroyed, and that an
 * open folder or a link is refused.
 */
#include "shell/singleinstance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"

namespace vn::gui {
namespace {

TEST(SingleInstance, ASecondStartHandsItsMessageToTheFirst) {
  testutil::TempDir dir("vn-instance");
  std::string lock_dir = dir / "varnel";
  // The first start has nothing to hand over, so its message is empty.
  auto first = SingleInstance::Acquire(lock_dir, "app-id", "");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  struct stat st;
  ASSERT_EQ(::stat(lock_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  (*first)->Serve([&](std::string m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
    cv.notify_all();
  });
  auto second = SingleInstance::Acquire(lock_dir, "app-id", R"({"working_dir":"/x"})");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second);  // handed over
  std::unique_lock lock(mu);
  // The message arrives on the Serve task, hence the wait.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0], R"({"working_dir":"/x"})");
  lock.unlock();

  // Once the first is gone, the next start becomes first (the stale socket is replaced).
  first->reset();
  // The destroyed first instance has stopped serving, so its socket is stale and gets replaced.
  auto third = SingleInstance::Acquire(lock_dir, "app-id", "");
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(SingleInstance, RefusesAFolderOthersCanEnterOrALink) {
  testutil::TempDir dir("vn-instance");
  ASSERT_FALSE(MkdirAll(dir / "open", 0700));
  // MkdirAll created it 0700; widening it afterwards gives the case that must be refused.
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  EXPECT_FALSE(SingleInstance::Acquire(dir / "open", "app-id", ""));
  ASSERT_FALSE(MkdirAll(dir / "real", 0700));
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(SingleInstance::Acquire(dir / "link", "app-id", ""));
}

}  // namespace
}  // namespace vn::gui
