// Test helpers for the finders and the save-path templates (included by tests only).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vn::installfinder::testing {

// A private folder for one test that also serves as HOME of an environment read through `env()`.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-finder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = std::filesystem::canonical(tmpl).string();
    env_["HOME"] = root_;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::function<std::string(std::string_view)> env() const {
    return [env = env_](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
  }
  // The path of `rel` inside the tree; the tree itself for "".
  std::string P(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    std::ofstream(P(rel)) << text;
  }
  void Mkdir(const std::string& rel) { std::filesystem::create_directories(P(rel)); }
  void Symlink(const std::string& target_rel, const std::string& link_rel) {
    std::filesystem::create_directories(std::filesystem::path(P(link_rel)).parent_path());
    std::filesystem::create_directory_symlink(P(target_rel), P(link_rel));
  }

  std::string root_;
  std::map<std::string, std::string> env_;
};

// While it lives every new descriptor fails with EMFILE: a folder that cannot be listed even
// when the tests run as root, where file modes do not stop anything.
class DescriptorsExhausted {
 public:
  // Sanitizer runtimes need descriptors of their own while checking (they probe memory through a
  // pipe), so such tests only run in plain builds.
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
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  struct rlimit saved_;
};

}  // namespace vn::installfinder::testing
