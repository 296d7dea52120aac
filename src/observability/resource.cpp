/*
 * Builds the resource describing this process. BuildResource fills one ordered map in three
 * passes: the OpenTelemetry environment variables, then facts read from the process and the
 * operating system, then the configured service name, deployment environment and host name, each
 * pass overwriting earlier keys. The map's ordering gives the sorted, unique keys the resource
 * needs. A parse error or a failed process lookup fails the whole build.
 */
#include "observability/resource.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"

namespace vn::observability {

namespace {

// OTEL_RESOURCE_ATTRIBUTES: "key=value,key2=value2", values percent-encoded.
Error FromEnv(std::map<std::string, AttrValue>* attrs) {
  // An unset or blank variable skips parsing but still lets OTEL_SERVICE_NAME apply.
  const std::string raw = std::string(TrimSpace(OsGetenv("OTEL_RESOURCE_ATTRIBUTES")));
  if (!raw.empty()) {
    size_t start = 0;
    // The loop runs once per comma-separated entry; blank entries, such as those from "a=1,,b=2"
    // or a trailing comma, are skipped.
    while (start <= raw.size()) {
      size_t comma = raw.find(',', start);
      std::string_view entry = std::string_view(raw).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                : comma - start);
      if (!TrimSpace(entry).empty()) {
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
          return Errorf("resource: missing value in OTEL_RESOURCE_ATTRIBUTES: %q", entry);
        }
        std::string key(TrimSpace(entry.substr(0, eq)));
        std::string_view raw_value = TrimSpace(entry.substr(eq + 1));
        // The value is percent-decoded after trimming, so "note=x%20y" stores "x y"; the key is
        // only trimmed.
        auto value = PercentDecode(raw_value);
        if (!value) return Errorf("resource: OTEL_RESOURCE_ATTRIBUTES: invalid escape in %q", raw_value);
        // The escape check runs before the empty-key check, so "=%zz" reports the escape.
        if (key.empty()) return Errorf("resource: empty key in OTEL_RESOURCE_ATTRIBUTES: %q", entry);
        (*attrs)[key] = *value;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // OTEL_SERVICE_NAME overrides any service.name given in OTEL_RESOURCE_ATTRIBUTES.
  if (std::string name(TrimSpace(OsGetenv("OTEL_SERVICE_NAME"))); !name.empty()) (*attrs)["service.name"] = name;
  return kOk;
}

Error FromProcess(std::map<std::string, AttrValue>* attrs) {
  (*attrs)["process.pid"] = static_cast<int64_t>(::getpid());
  char exe[PATH_MAX];
  // readlink does not NUL-terminate, so the path is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return Errorf("resource: executable path: %w", Error::Sys("readlink", "/proc/self/exe", errno));
  const std::string exe_path(exe, static_cast<size_t>(n));
  (*attrs)["process.executable.path"] = exe_path;
  (*attrs)["process.executable.name"] = path::Base(exe_path);

  auto cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline) return Errorf("resource: command line: %w", cmdline.error());
  std::vector<std::string> args;
  size_t start = 0;
  // Arguments are NUL-separated with a trailing NUL; "a\0b\0" yields {"a", "b"} because the final
  // start equals the size and the loop ends without an empty entry.
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  (*attrs)["process.command_args"] = std::move(args);

  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // The reentrant lookup writes strings into buf; a missing entry (found null with no error code)
  // is treated as a failure too.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return Errorf("resource: process owner: unknown user id %d", ::getuid());
  }
  (*attrs)["process.owner"] = std::string(found->pw_name);

  (*attrs)["process.runtime.name"] = std::string("libstdc++");
#ifdef __VERSION__
  (*attrs)["process.runtime.version"] = std::string(__VERSION__);
  (*attrs)["process.runtime.description"] = std::string("g++ ") + __VERSION__;
#endif
  return kOk;
}

}  // namespace

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so the name is NUL-terminated even when
  // truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string DeploymentEnvironment(const std::string& name) {
  // Case-insensitive match: "DEV" on host "build7" becomes "dev-build7"; "prod" comes back
  // unchanged.
  if (ToLowerASCII(name) != "dev") return name;
  std::string host = HostName();
  return host.empty() ? "dev-unknown" : "dev-" + host;
}

Result<Resource> BuildResource(const Config& config) {
  std::map<std::string, AttrValue> attrs;
  if (Error err = FromEnv(&attrs)) return Fail(err);
  if (Error err = FromProcess(&attrs)) return Fail(err);
  // Set after both detection passes, so the configured name wins over the environment variables.
  attrs["service.name"] = config.ServiceName;
  attrs["deployment.environment"] = DeploymentEnvironment(config.Environment);
  if (std::string host = HostName(); !host.empty()) attrs["host.name"] = host;
  Resource r;
  // The map iterates in key order, giving sorted, unique resource attributes.
  for (auto& [k, v] : attrs) r.attributes.push_back({k, std::move(v)});
  return r;
}

}  // namespace vn::observability
