// Helpers for tests: a private temporary folder and environment changes that are undone.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/files.h"

namespace vn::testutil {

// A fresh folder "/tmp/<prefix>-XXXXXX", removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vn-test") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    path_ = tmpl;
  }
  // What cannot be removed stays in /tmp, which fails no test.
  ~TempDir() { IgnoreError(RemoveAll(path_)); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) environment variables and puts the old values back on
// destruction. Only for tests that start no threads of their own before changing them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Restore(); }

  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    Apply(name, value);
  }

  void Restore() {
    for (auto& [name, value] : saved_) Apply(name, value);
    saved_.clear();
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vn::testutil
