#include "installfinder/epic/epic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"

namespace vn::epic {
namespace {

namespace fs = std::filesystem;

// While it lives every new descriptor fails with EMFILE: a folder that cannot be listed even
// when the tests run as root, where file modes do not stop anything.
class DescriptorsExhausted {
 public:
  // Sanitizer runtimes need descriptors of their own while checking (they probe memory through a
  // pipe), so these tests only run in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr bool kUsable = false;
#else
  static constexpr bool kUsable = true;
#endif

  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    struct rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_;
};

class EpicFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vn-epic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string dir_;
};

TEST_F(EpicFixture, ScansItemManifests) {
  Write("a/1.item", R"({"AppName":" Fortnite ","InstallLocation":"/games//Fortnite/","Other":[1,2]})");
  Write("a/2.ITEM", R"({"AppName":"Upper","InstallLocation":"/games/Upper"})");
  Write("a/3.item", R"({"AppName":"OnlyName"})");
  Write("a/4.item", "not json");
  Write("a/5.item", R"({"AppName":7,"InstallLocation":"/x"})");
  Write("a/6.txt", R"({"AppName":"Txt","InstallLocation":"/x"})");
  fs::create_directories(P("a/dir.item"));
  Write("b/1.item", R"({"AppName":"Fortnite","InstallLocation":"/elsewhere"})");
  Write("b/2.item", R"({"AppName":"Other","InstallLocation":"/games/Other"})");

  ScopedLogCapture logs(LogLevel::kDebug);
  DiscoverResult r = Discover(Background(), DiscoverOpts{{P("a"), P("missing"), P("b")}});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.games, (std::vector<DiscoveredGame>{
                         {"Fortnite", "/games/Fortnite"}, {"Upper", "/games/Upper"}, {"Other", "/games/Other"}}));
  auto summary = logs->Find("epic: scanManifestDir summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Text("component"), "installfinder.epic");
  EXPECT_EQ(summary->Text("items_seen"), "5");
  EXPECT_EQ(summary->Text("items_parse_failed"), "3");
  EXPECT_EQ(summary->Text("games_found"), "2");
  EXPECT_TRUE(logs->Has("epic: manifests dir missing, no Epic install or launcher not present"));
  auto dirs = logs->Find("epic: manifest dirs");
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->Text("goos"), "linux");

  auto finder = NewFinder(DiscoverOpts{{P("b")}});
  EXPECT_EQ(finder->Name(), "epic");
  auto installs = finder->Discover(Background());
  ASSERT_TRUE(installs);
  EXPECT_EQ(*installs, (std::vector<installfinder::DiscoveredInstall>{{"epic", "Fortnite", "/elsewhere"},
                                                                      {"epic", "Other", "/games/Other"}}));
}

TEST_F(EpicFixture, DefaultsFindNothing) {
  for (const auto& opts : {std::optional<DiscoverOpts>(), std::optional<DiscoverOpts>(DiscoverOpts{})}) {
    auto installs = NewFinder(opts)->Discover(Background());
    ASSERT_TRUE(installs);
    EXPECT_TRUE(installs->empty());
  }
}

TEST_F(EpicFixture, Cancelled) {
  Write("a/1.item", R"({"AppName":"A","InstallLocation":"/a"})");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  DiscoverResult r = Discover(ctx, DiscoverOpts{{P("a")}});
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_TRUE(r.games.empty());
  EXPECT_FALSE(NewFinder(DiscoverOpts{{P("a")}})->Discover(ctx));
}

TEST_F(EpicFixture, UnlistableFolderFailsTheScan) {
  fs::create_directories(P("locked"));
  if (!DescriptorsExhausted::kUsable) GTEST_SKIP() << "sanitizers need free descriptors";
  DiscoverResult r;
  bool finder_failed = false;
  {
    DescriptorsExhausted no_fds;
    r = Discover(Background(), DiscoverOpts{{P("locked")}});
    finder_failed = !NewFinder(DiscoverOpts{{P("locked")}})->Discover(Background());
  }
  EXPECT_EQ(r.err.Text(), "read epic manifests dir " + P("locked") + ": open " + P("locked") + ": too many open files");
  EXPECT_TRUE(finder_failed);
}

}  // namespace
}  // namespace vn::epic
