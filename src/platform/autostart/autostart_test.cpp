/*
 * Tests the autostart operations inside a throwaway folder tree, with a fake systemctl shell
 * script on PATH, so no real user session is touched. Each test gets a temporary root holding bin/
 * and home/, plus the path of a pretend running program under app/. Sys() hands the operations a
 * System whose getenv reads the fixture's env_ map and whose executablePath returns exe_. The fake
 * systemctl appends every argument line to a calls file, and Calls() reads it back to check which
 * systemctl invocations ran and in what order. Tests must change env_ or exe_ before calling
 * Sys(), because it copies both.
 */
#include "platform/autostart/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/process.h"

namespace vn::autostart {
namespace {

namespace fs = std::filesystem;

// UnitFor swaps @PATH@ for the expected ExecStart value, already escaped, so each case states the
// exact bytes the unit must contain.
const std::string kUnit =
    "[Unit]\nDescription=Varnel Client Service\n\n[Service]\nExecStart=@PATH@\nRestart=on-failure\n"
    "RestartSec=10s\n\n[Install]\nWantedBy=default.target\n";

std::string UnitFor(const std::string& exec) {
  std::string u = kUnit;
  // 6 is the length of "@PATH@"; only the first occurrence is replaced, and kUnit holds exactly
  // one.
  u.replace(u.find("@PATH@"), 6, exec);
  return u;
}

// Yields an empty string when the file cannot be opened, so a missing unit compares unequal to any
// expected text.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AutostartFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vn-autostart-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so afterwards tmpl names the created folder; a failure
    // aborts SetUp.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/home");
    env_["HOME"] = dir_ + "/home";
    // PATH holds only the fixture's bin folder, so lookups find the fake systemctl and any
    // vn-service a test puts there, and nothing from the real system.
    env_["PATH"] = dir_ + "/bin";
    // The app folder is not created here, so the lookup beside the running program finds
    // vn-service only after a test writes one there.
    exe_ = dir_ + "/app/vn";
    // Every test starts with a systemctl that exits 0 for any arguments.
    FakeSystemctl({});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates parent folders, writes `text` and sets mode 0755; by default the file is a shell
  // script that does nothing.
  void Executable(const std::string& p, const std::string& text = "#!/bin/sh\n") {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0755);
  }

  // A systemctl that records its arguments and answers each argument line from `answers`
  // (shell code run for it); anything else succeeds silently.
  void FakeSystemctl(const std::map<std::string, std::string>& answers) {
    // Each invocation appends "$*" (the arguments joined by single spaces), which is the form that
    // Calls() and the expectations use.
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + dir_ + "/calls'\ncase \"$*\" in\n";
    // Each key becomes a single-quoted case pattern matched against the whole argument line, so a
    // key must not contain a single quote; the matching answer's shell code may exit with its own
    // status.
    for (const auto& [args, code] : answers) script += "  '" + args + "') " + code + " ;;\n";
    // Argument lines without an answer, and answers that do not exit, fall through to exit 0.
    script += "esac\nexit 0\n";
    Executable(dir_ + "/bin/systemctl", script);
  }

  // One entry per systemctl invocation, in order; empty when systemctl never ran, because the
  // calls file is then never created.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Unset variables read as empty strings, the same as variables set to empty.
  System Sys() const {
    System s;
    s.getenv = [env = env_](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    s.executablePath = [exe = exe_]() -> Result<std::string> { return exe; };
    return s;
  }

  // With HOME as set in SetUp and no XDG_DATA_HOME, the unit goes under
  // $HOME/.local/share/systemd/user.
  std::string UnitPath() const { return dir_ + "/home/.local/share/systemd/user/varnel.service"; }

  std::string dir_;
  std::string exe_;
  std::map<std::string, std::string> env_;
};

TEST_F(AutostartFixture, EnableWritesTheUnitThenReloadsAndEnables) {
  Executable(dir_ + "/bin/vn-service");
  ASSERT_FALSE(Enable(Sys()));
  // ExecStart names the vn-service found on PATH; none exists beside exe_ yet.
  EXPECT_EQ(ReadAll(UnitPath()), UnitFor(dir_ + "/bin/vn-service"));
  struct stat st;
  ASSERT_EQ(::stat(UnitPath().c_str(), &st), 0);
  // The unit file must be 0644 and its folder 0755, compared on the permission bits only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(fs::path(UnitPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Exactly two calls are expected: daemon-reload first, then enable --now, and nothing else.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable --now varnel.service"}));

  // Enabling again rewrites the unit with the current program.
  fs::remove(dir_ + "/bin/vn-service");
  // With the PATH copy gone, the lookup falls back to the running program's folder.
  Executable(dir_ + "/app/vn-service");
  ASSERT_FALSE(Enable(Sys()));
  // The unit is replaced whole, not appended to.
  EXPECT_EQ(ReadAll(UnitPath()), UnitFor(dir_ + "/app/vn-service"));
}

TEST_F(AutostartFixture, ServiceProgramLookup) {
  // Relative PATH entries resolve against the current folder and are never used.
  std::string rel_tmpl = "vn-autostart-rel-XXXXXX";
  // Created under the current working folder, so rel is a relative name.
  ASSERT_NE(::mkdtemp(rel_tmpl.data()), nullptr);
  std::string rel = rel_tmpl;
  Executable(rel + "/vn-service");
  // The relative entry comes first and does hold an executable vn-service, while the absolute bin
  // entry holds none; resolution must still fail.
  env_["PATH"] = rel + ":" + dir_ + "/bin";
  auto r = resolveBinary(Sys());
  // Removed before the assertions, so a failed ASSERT does not leave the folder in the working
  // folder.
  fs::remove_all(rel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "autostart: vn-service not found on $PATH or alongside the running binary; install it before enabling "
            "autostart");

  // A folder beside the running program does not count.
  fs::create_directories(dir_ + "/app/vn-service");
  ASSERT_FALSE(resolveBinary(Sys()));
  // Enable fails before it writes the unit or runs systemctl.
  ASSERT_TRUE(Enable(Sys()));
  EXPECT_FALSE(fs::exists(UnitPath())) << "nothing is written without the program";
  EXPECT_TRUE(Calls().empty());

  fs::remove(dir_ + "/app/vn-service");
  Executable(dir_ + "/app/vn-service");
  // The sibling of the running program is used when PATH has no vn-service.
  EXPECT_EQ(resolveBinary(Sys()).value_or(""), dir_ + "/app/vn-service");
  Executable(dir_ + "/bin/vn-service");
  // Once both exist, the copy on PATH wins over the sibling.
  EXPECT_EQ(resolveBinary(Sys()).value_or(""), dir_ + "/bin/vn-service");
}

TEST_F(AutostartFixture, UnitFilePath) {
  // The trailing slash does not double up in the result.
  env_["XDG_DATA_HOME"] = dir_ + "/data/";
  EXPECT_EQ(unitFilePath(Sys()).value_or(""), dir_ + "/data/systemd/user/varnel.service");

  env_["XDG_DATA_HOME"] = "";
  // Empty values count as unset, so there is no base folder for the unit at all.
  env_["HOME"] = "";
  Executable(dir_ + "/bin/vn-service");
  Error err = Enable(Sys());
  EXPECT_EQ(err.Text(), "autostart: resolve $HOME: $HOME is not defined");
  err = Disable(Sys());
  EXPECT_EQ(err.Text(), "autostart: resolve $HOME: $HOME is not defined");
  // Enable made no call, so it resolves the unit path before running systemctl; Disable ran
  // disable first and failed on the path afterwards.
  EXPECT_EQ(Calls(), std::vector<std::string>{"--user disable --now varnel.service"});
}

TEST_F(AutostartFixture, ExecStartIsWrittenSoSystemdRunsThatFile) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/vn-service", "/usr/bin/vn-service"},       {"/opt/my apps/vn-service", "\"/opt/my apps/vn-service\""},
      {"/opt/100%/vn-service", "/opt/100%%/vn-service"},    {"/opt/a\"b/vn-service", "\"/opt/a\\\"b/vn-service\""},
      {"/opt/it's/vn-service", "\"/opt/it's/vn-service\""}, {"/opt/a\\nb/vn-service", "\"/opt/a\\\\nb/vn-service\""},
      {"/opt/$HOME/vn-service", "/opt/$HOME/vn-service"},
  };
  for (const auto& c : cases) EXPECT_EQ(unitText(c.path).value_or(""), UnitFor(c.want)) << c.path;

  // systemd itself must find the program under the written path.
  std::string analyze = LookPath("systemd-analyze", "/usr/bin:/bin").value_or("");
  if (!analyze.empty()) {
    // One path combines a space, a $ and a %, so quoting and escaping are exercised together.
    std::string odd = dir_ + "/o p/$HOME/100%";
    Executable(odd + "/vn-service");
    auto text = unitText(odd + "/vn-service");
    ASSERT_TRUE(text);
    std::string unit = dir_ + "/varnel.service";
    std::ofstream(unit) << *text;
    auto out = RunCapture(analyze, {"verify", unit});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->status, 0) << out->output;
    // The exit status and the output must both be clean.
    EXPECT_EQ(out->output.find("not executable"), std::string::npos) << out->output;
  }

  // A newline, a tab and the DEL byte are refused rather than escaped; a newline would otherwise
  // begin a line of its own in the unit.
  for (std::string bad : {std::string("/opt/a\nExecStartPre=/bin/evil\n/vn-service"), std::string("/opt/a\tb"),
                          std::string("/opt/\x7f")}) {
    auto r = unitText(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("autostart: service path \"/opt/")) << r.error().Text();
  }
  Executable(dir_ + "/bin/with\nnewline/vn-service");
  env_["PATH"] = dir_ + "/bin/with\nnewline";
  // Such a path, found through PATH, makes Enable fail without writing a unit.
  EXPECT_TRUE(Enable(Sys()));
  EXPECT_FALSE(fs::exists(UnitPath()));
}

// enabled and static mean enabled. disabled, masked (even padded with spaces), masked-runtime,
// not-found and a silent exit 4 mean not enabled, with no error. An extra line on standard error,
// an unknown word at status 127, or a kill by a signal (status -1) is an error that quotes the
// status and the combined output.
TEST_F(AutostartFixture, IsEnabledTable) {
  struct Case {
    std::string answer;
    bool want;
    std::string err;
  } cases[] = {
      {"echo enabled; exit 0", true, ""},
      {"echo static; exit 0", true, ""},
      {"echo disabled; exit 1", false, ""},
      {"exit 4", false, ""},
      {"echo ' masked '; exit 3", false, ""},
      {"echo masked-runtime; exit 2", false, ""},
      {"echo not-found; exit 5", false, ""},
      {"echo disabled; echo more >&2; exit 3", false,
       "autostart: systemctl --user is-enabled varnel.service exited 3: disabled\nmore"},
      {"echo weird; exit 127", false, "autostart: systemctl --user is-enabled varnel.service exited 127: weird"},
      {"echo bye; kill -9 $$", false, "autostart: systemctl --user is-enabled varnel.service exited -1: bye"},
  };
  for (const auto& c : cases) {
    // Each case installs a fresh fake, but the calls file keeps growing; this test never reads it.
    FakeSystemctl({{"--user is-enabled varnel.service", c.answer}});
    auto r = IsEnabled(Sys());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.answer << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.answer;
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST_F(AutostartFixture, Disable) {
  // Never installed: the tool's complaint and the absent file are both fine.
  FakeSystemctl({{"--user disable --now varnel.service",
                  "echo 'Failed to disable unit: Unit file varnel.service does not exist.' >&2; exit 1"},
                 {"--user daemon-reload", "exit 1"}});
  EXPECT_FALSE(Disable(Sys()));
  // daemon-reload still runs after disable, even when there was no file to remove.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--user disable --now varnel.service", "--user daemon-reload"}));

  fs::create_directories(fs::path(UnitPath()).parent_path());
  std::ofstream(UnitPath()) << "x";
  FakeSystemctl({});
  EXPECT_FALSE(Disable(Sys()));
  // An existing unit file is deleted.
  EXPECT_FALSE(fs::exists(UnitPath()));

  std::ofstream(UnitPath()) << "x";
  FakeSystemctl({{"--user disable --now varnel.service", "echo 'Access denied'; exit 1"}});
  EXPECT_EQ(Disable(Sys()).Text(), "autostart: systemctl --user disable --now varnel.service exited 1: Access denied");
  // Any other disable failure is returned with the tool's output, and the file stays because
  // removal comes after disable.
  EXPECT_TRUE(fs::exists(UnitPath()));
}

TEST_F(AutostartFixture, ToolMissing) {
  fs::remove(dir_ + "/bin/systemctl");
  Executable(dir_ + "/bin/vn-service");
  // This text is ErrNotFoundInPath's; the operation errors wrap it and end with "; output: "
  // followed by the empty output.
  const std::string cause = "exec: \"systemctl\": executable file not found in $PATH";
  auto r = IsEnabled(Sys());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "autostart: run systemctl --user is-enabled varnel.service: " + cause + "; output: ");
  EXPECT_TRUE(Is(r.error(), ErrNotFoundInPath));

  // Enable writes the unit before its first systemctl call, so the file exists even though
  // daemon-reload could not run.
  EXPECT_EQ(Enable(Sys()).Text(), "autostart: run systemctl --user daemon-reload: " + cause + "; output: ");
  EXPECT_TRUE(fs::exists(UnitPath())) << "the unit stays after a later failure";
  EXPECT_EQ(Disable(Sys()).Text(),
            "autostart: run systemctl --user disable --now varnel.service: " + cause + "; output: ");

  SystemctlResult run = runSystemctl(Sys(), {"status"});
  // A tool that could not be started reports status -1.
  EXPECT_EQ(run.status, -1);
  // Only checks that the constant has text, since no operation here returns it.
  EXPECT_FALSE(ErrNotSupported.Text().empty());
}

}  // namespace
}  // namespace vn::autostart
