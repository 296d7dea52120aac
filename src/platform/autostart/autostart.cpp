/*
 * Installs, removes and queries a systemd user unit that runs the service binary. Enable finds the
 * binary, on PATH or else next to the running executable, and fills unitTemplate with its path
 * escaped for ExecStart. It then writes the unit file and runs systemctl --user daemon-reload and
 * enable --now. Disable undoes those steps and accepts a unit that is already gone; IsEnabled
 * reads the exit status and output of is-enabled. Environment lookups and the executable path go
 * through the System hooks when they are set.
 */
#include "platform/autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace vn::autostart {

const Error ErrNotSupported = Error::New("autostart: not supported on this platform");

const std::string_view unitTemplate =
    "[Unit]\n"
    "Description=Varnel Client Service\n"
    "\n"
    "[Service]\n"
    "ExecStart=__VN_SERVICE_PATH__\n"
    "Restart=on-failure\n"
    "RestartSec=10s\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

namespace {

constexpr std::string_view kPlaceholder = "__VN_SERVICE_PATH__";

// An unset getenv hook falls back to the process environment.
std::string getenvOf(const System& sys, std::string_view name) {
  return sys.getenv ? sys.getenv(name) : OsGetenv(name);
}

Result<std::string> selfExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::Sys("readlink", "/proc/self/exe", errno));
  // readlink returns a byte count and writes no terminating NUL, so the buffer is cut to that
  // count.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> executablePathOf(const System& sys) {
  return sys.executablePath ? sys.executablePath() : selfExecutable();
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

}  // namespace

Result<std::string> resolveBinary(const System& sys) {
  // LookPath skips empty and relative PATH entries: they would resolve against the current folder.
  if (auto p = LookPath(serviceBinaryName, getenvOf(sys, "PATH"))) return *p;
  // The fallback accepts any non-directory of that name in the running executable's folder. stat
  // follows symlinks, and a failure to find the executable path falls through to the error.
  if (auto exe = executablePathOf(sys)) {
    std::string beside = path::Join(path::Dir(*exe), serviceBinaryName);
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return beside;
  }
  return Fail(
      Errorf("autostart: %s not found on $PATH or alongside the running binary; install it before enabling autostart",
             serviceBinaryName));
}

// For example, with XDG_DATA_HOME unset or empty and HOME=/home/u, this gives
// /home/u/.local/share/systemd/user/ followed by kUnitName.
Result<std::string> unitFilePath(const System& sys) {
  std::string data = getenvOf(sys, "XDG_DATA_HOME");
  if (data.empty()) {
    std::string home = getenvOf(sys, "HOME");
    if (home.empty()) return Fail(Errorf("autostart: resolve $HOME: %w", Error::New("$HOME is not defined")));
    data = path::Join(home, ".local", "share");
  }
  return path::Join(data, "systemd", "user", kUnitName);
}

Result<std::string> unitText(std::string_view service_path) {
  // systemd splits ExecStart= into words at blanks, unquotes and C-unescapes them and expands "%"
  // specifiers: write the path so that none of that changes it. "$" variables are expanded only in
  // arguments, never in the program path, so a "$" stays as it is.
  bool quote = false;
  std::string escaped;
  for (char c : service_path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return Fail(Errorf("autostart: service path %q contains a control character", service_path));
    }
    switch (c) {
      case '%':
        escaped += "%%";
        break;
      case '"':
      case '\\':
        quote = true;
        escaped.push_back('\\');
        escaped.push_back(c);
        break;
      case ' ':
      case '\'':
        quote = true;
        escaped.push_back(c);
        break;
      default:
        escaped.push_back(c);
    }
  }
  // For example, "/opt/my app/svc" becomes "\"/opt/my app/svc\"", and "/a%b" becomes "/a%%b"
  // without quotes. A backslash or double quote is escaped with a backslash and forces quotes.
  std::string exec = quote ? "\"" + escaped + "\"" : escaped;
  std::string text(unitTemplate);
  // Each search restarts after the inserted text, so a path that itself contains the placeholder
  // is not replaced again.
  for (size_t at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at + exec.size())) {
    text.replace(at, kPlaceholder.size(), exec);
  }
  return text;
}

// Every call gets "--user" first. When systemctl cannot be found or run, status is -1 and err is
// set; otherwise a non-zero exit sets err with the trimmed output in its text.
SystemctlResult runSystemctl(const System& sys, const std::vector<std::string>& words) {
  std::vector<std::string> args{"--user"};
  args.insert(args.end(), words.begin(), words.end());
  std::string joined = joinWords(args);
  SystemctlResult r;
  // Looked up here rather than by the shell so that a missing tool is told apart from exit 127.
  Result<CaptureResult> run = [&]() -> Result<CaptureResult> {
    auto tool = LookPath(systemctlPath, getenvOf(sys, "PATH"));
    if (!tool) return Fail(tool.error());
    return RunCapture(*tool, args);
  }();
  if (!run) {
    r.status = -1;
    r.err = Errorf("autostart: run %s %s: %w; output: %s", systemctlPath, joined, run.error(), "");
    return r;
  }
  r.output = std::move(run->output);
  r.status = run->status;
  if (r.status != 0) {
    r.err = Errorf("autostart: %s %s exited %d: %s", systemctlPath, joined, r.status, TrimSpace(r.output));
  }
  return r;
}

// Matched on systemctl's message text, so an error whose text has neither phrase counts as a real
// failure.
bool isMissingUnitErr(const Error& err) {
  if (!err) return false;
  const std::string& t = err.Text();
  return t.find("does not exist") != std::string::npos || t.find("not loaded") != std::string::npos;
}

// The unit file must be written before daemon-reload, and the reload must come before enable, so
// that systemd knows the unit. The first failure returns at once and leaves the earlier steps
// done; for example, a written unit file stays when systemctl fails.
Error Enable(const System& sys) {
  auto binary = resolveBinary(sys);
  if (!binary) return binary.error();
  auto unit = unitFilePath(sys);
  if (!unit) return unit.error();
  auto text = unitText(*binary);
  if (!text) return text.error();
  std::string dir = path::Dir(*unit);
  if (Error err = MkdirAll(dir, 0755)) return Errorf("autostart: mkdir %s: %w", dir, err);
  if (Error err = AtomicWriteFile(*unit, *text, 0644)) return Errorf("autostart: write %s: %w", *unit, err);
  if (auto r = runSystemctl(sys, {"daemon-reload"}); r.err) return r.err;
  if (auto r = runSystemctl(sys, {"enable", "--now", std::string(kUnitName)}); r.err) return r.err;
  return kOk;
}

Error Disable(const System& sys) {
  // A unit that systemd does not know is not an error here, so Disable can run again after it has
  // succeeded.
  if (auto r = runSystemctl(sys, {"disable", "--now", std::string(kUnitName)}); r.err && !isMissingUnitErr(r.err)) {
    return r.err;
  }
  auto unit = unitFilePath(sys);
  if (!unit) return unit.error();
  if (::unlink(unit->c_str()) != 0 && errno != ENOENT) {
    return Errorf("autostart: remove %s: %w", *unit, Error::Sys("remove", *unit, errno));
  }
  // The file is already gone at this point, so a failed reload is ignored and Disable still
  // succeeds.
  runSystemctl(sys, {"daemon-reload"});
  return kOk;
}

Result<bool> IsEnabled(const System& sys) {
  SystemctlResult r = runSystemctl(sys, {"is-enabled", std::string(kUnitName)});
  // Exit status 0 means enabled, and 1 or 4 means not. Any other status is decided by the printed
  // state, and anything else, such as status -1 when systemctl is missing, is returned as an
  // error.
  if (!r.err) return true;
  if (r.status == 1 || r.status == 4) return false;
  std::string_view state = TrimSpace(r.output);
  if (state == "masked" || state == "disabled" || state == "not-found" || state == "masked-runtime") return false;
  return Fail(r.err);
}

}  // namespace vn::autostart
