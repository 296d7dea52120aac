// The desktop application as a user meets it: the real vn-gui with its embedded page in a WebKitGTK
// window on a private X server and a private session bus, against the real vn-service and
// vn-fake-backend. The page is driven through vn-gui's test driver (VN_GUI_TEST_DRIVER=stdio):
// each step is a script that works the page's own controls, and a screenshot of the screen is
// kept after each step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

namespace vn::e2e {
namespace {

using Json = nlohmann::json;

// Starts argv[0] (a path) in a process group of its own, with the given descriptors (-1: /dev/null)
// and environment.
pid_t SpawnGroup(const std::vector<std::string>& args, const std::vector<std::string>& env, int in, int out, int err,
                 int extra = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, in >= 0 ? in : null, 0);
  posix_spawn_file_actions_adddup2(&fa, out >= 0 ? out : null, 1);
  posix_spawn_file_actions_adddup2(&fa, err >= 0 ? err : null, 2);
  if (extra >= 0) posix_spawn_file_actions_adddup2(&fa, extra, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<std::string> args_copy = args, env_copy = env;
  std::vector<char*> argv, envp;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(null);
  if (rc != 0) throw std::runtime_error("spawn " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Ends what is left of a process group started by SpawnGroup, politely first (Xvfb removes its
// lock file on a terminate signal), and reaps the leader unless `reaped`.
void EndGroup(pid_t pgid, bool reaped = false) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGTERM);
  int status = 0;
  if (!reaped && !WaitUntil([&] { return ::waitpid(pgid, &status, WNOHANG) == pgid; }, std::chrono::seconds(10))) {
    ::kill(-pgid, SIGKILL);
    ::waitpid(pgid, &status, 0);
  }
  ::kill(-pgid, SIGKILL);
}

// Reads one line from `fd` within `bound`; false on end of file or time-out.
bool ReadLine(int fd, std::string& buffer, std::string& line, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (size_t nl = buffer.find('\n'); nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

// A private X server; -displayfd tells which display it took once it is ready.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = SpawnGroup({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                      {"PATH=/usr/bin:/bin"}, -1, -1, -1, fds[1]);
    ::close(fds[1]);
    std::string buffer, line;
    bool ok = ReadLine(fds[0], buffer, line, kBound);
    ::close(fds[0]);
    if (!ok || line.empty()) throw std::runtime_error("Xvfb did not start (scripts/install-deps installs it)");
    display = ":" + line;
  }
  ~Xvfb() { EndGroup(pid_); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  std::string display;

 private:
  pid_t pid_ = -1;
};

// Saves the whole screen as a PNG under the build's artefacts folder.
void Screenshot(const std::string& display, const std::string& name) {
  GdkDisplay* d = gdk_display_open(display.c_str());
  ASSERT_NE(d, nullptr);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  std::filesystem::create_directories(VN_ARTEFACTS_DIR);
  std::string path = std::string(VN_ARTEFACTS_DIR) + "/" + name + ".png";
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) << path;
  g_object_unref(shot);
  gdk_display_close(d);
}

// Helpers every step script may use: find elements, fill a field as typing does, and wait (with a
// bound) for the page to reach a state; an error the page shows ends the wait at once.
constexpr const char* kHelpers = R"js(
const $ = (sel) => document.querySelector(sel);
const byText = (sel, text) => [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text);
const withText = (sel, text) => [...document.querySelectorAll(sel)].find((e) => e.textContent.includes(text));
// The save history's entry whose opened details name `historyId` exactly: ids are small numbers
// that another entry's date, sizes or manifest may hold.
const historyEntry = (historyId) => [...document.querySelectorAll('.entry')].find((e) =>
  [...e.querySelectorAll('.details > div')].some((d) =>
    d.querySelector('.k')?.textContent.trim() === 'history_id' && d.querySelector('.mono')?.textContent.trim() === historyId));
const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const fill = (el, value) => { el.value = value; el.dispatchEvent(new Event('input', { bubbles: true })); };
const until = async (what, fn, ms = 40000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    const shown = [...document.querySelectorAll('.error')].map((e) => e.textContent.trim()).filter((t) => t);
    if (shown.length > 0) throw new Error('the page shows an error while waiting for ' + what + ': ' + shown.join('; '));
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + '; the page shows: ' + document.body.innerText);
    await new Promise((r) => setTimeout(r, 50));
  }
};
)js";

// vn-gui on a private session bus, its page driven through the test driver.
class Gui {
 public:
  Gui(const TempHome& home, const std::string& display) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env = home.Env();
    env.insert(env.end(), {"DISPLAY=" + display, "GDK_BACKEND=x11", "LIBGL_ALWAYS_SOFTWARE=1",
                           "WEBKIT_DISABLE_COMPOSITING_MODE=1", "VN_GUI_TEST_DRIVER=stdio"});
    stderr_path_ = home.Root() + "/vn-gui.stderr";
    int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = SpawnGroup({"/usr/bin/dbus-run-session", "--", VN_GUI_BIN}, env, in[0], out[1], err);
    ::close(err);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Gui() {
    ::close(to_);
    ::close(from_);
    EndGroup(pid_, reaped_);
  }
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // Runs `body` (an async function body) in the page; the driver's reply, or a failure when none
  // came within `bound`. The reply comes once the page has painted what the step left, so a
  // screenshot right after shows it.
  Json Run(const std::string& body, std::chrono::milliseconds bound = std::chrono::seconds(90)) {
    std::string script = std::string(kHelpers) + "const result = await (async () => {" + body +
                         "\n})();\nawait painted();\nreturn result;";
    std::string line = Json(script).dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"ok", false}, {"error", "vn-gui is gone"}};
    }
    std::string reply;
    // Lines that are not the driver's come from helpers of the session bus.
    while (ReadLine(from_, buffer_, reply, bound)) {
      if (reply.rfind("{\"ok\":", 0) == 0) return Json::parse(reply);
    }
    return {{"ok", false}, {"error", "no reply from vn-gui"}};
  }

  // The exit status once vn-gui (and with it its session bus) ended within the bound.
  std::optional<int> Wait() {
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Stderr() const { return ReadFile(stderr_path_); }

  // What is left of vn-gui's process group, and where each waits: for a failure report.
  std::string Processes() const {
    std::string out = "processes left:\n";
    const std::string cmd = "ps -eo pid,pgid,stat,wchan:32,etime,args | awk 'NR == 1 || $2 == " + std::to_string(pid_) + "'";
    if (FILE* ps = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, ps)) > 0) out.append(buf, n);
      ::pclose(ps);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::string stderr_path_;
};

#define ASSERT_STEP(reply) ASSERT_TRUE((reply)["ok"].get<bool>()) << (reply).dump() << "\n" << gui.Stderr()

TEST(GuiE2E, SignsInAndAddsAGameThroughThePage) {
  FakeBackend backend;
  TempHome home;
  home.Set("VN_API_URL", backend.URL());
  // The built-in catalog's "Half Life" keeps its saves in {LOCALAPPDATA}/halflife/saves.
  WriteFile(home.Root() + "/data/halflife/saves/slot1.sav", "level 3, 42 health");
  Service svc(home);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  Xvfb x;
  Gui gui(home, x.display);

  // The page reached the service and asks for a sign-in.
  Json r = gui.Run("await until('the sign-in form', () => $('#login-email')); return document.body.innerText;");
  ASSERT_STEP(r);
  Screenshot(x.display, "gui-e2e-1-sign-in");

  // A wrong password is refused as such.
  r = gui.Run(R"js(
    fill($('#login-email'), 'player@example.com');
    fill($('#login-password'), 'wrong horse');
    await until('the enabled Sign In button', () => !byText('button', 'Sign In')?.disabled);
    byText('button', 'Sign In').click();
    for (const end = Date.now() + 40000; !$('.error') && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
    return $('.error')?.textContent ?? document.body.innerText;)js");
  ASSERT_STEP(r);
  EXPECT_EQ(r["value"], "Wrong e-mail or password.") << r.dump();

  // Sign in through the form; the (empty) game list follows.
  r = gui.Run(R"js(
    fill($('#login-email'), 'player@example.com');
    fill($('#login-password'), 'correct horse');
    await until('the enabled Sign In button', () => !byText('button', 'Sign In')?.disabled);
    byText('button', 'Sign In').click();
    await painted();  // the refusal shown before is gone
    await until('the game list', () => withText('button', 'Add Your First Game'));
    return document.body.innerText;)js");
  ASSERT_STEP(r);
  Screenshot(x.display, "gui-e2e-2-game-list");
  auto status = RunVn(home, {"auth", "status"});
  EXPECT_NE(status.output.find("player@example.com"), std::string::npos) << status.output;

  // Add a game: search the catalog, pick it; its save location on this machine is found.
  r = gui.Run(R"js(
    withText('button', 'Add Your First Game').click();
    fill(await until('the catalog search', () => $('input.search')), 'Half');
    (await until('the search result', () => withText('button.item', 'Half Life'))).click();
    await until('Start Monitoring', () => { const b = byText('button', 'Start Monitoring'); return b && !b.disabled; });
    return document.body.innerText;)js");
  ASSERT_STEP(r);
  EXPECT_NE(r["value"].get<std::string>().find(home.Root() + "/data/halflife/saves"), std::string::npos) << r.dump();
  Screenshot(x.display, "gui-e2e-3-add-game");

  // Start monitoring: the page shows the game, and the list holds it.
  r = gui.Run(R"js(
    byText('button', 'Start Monitoring').click();
    await until("the game's screen", () => byText('h1', 'Half Life'));
    return document.querySelector('.screen').innerText;)js");
  ASSERT_STEP(r);
  EXPECT_NE(r["value"].get<std::string>().find("active"), std::string::npos) << r.dump();
  Screenshot(x.display, "gui-e2e-4-monitored");
  r = gui.Run(R"js(
    byText('button', 'My Games').click();
    await until('the game in the list', () => withText('button.card.game', 'Half Life'));
    return document.body.innerText;)js");
  ASSERT_STEP(r);
  Screenshot(x.display, "gui-e2e-5-game-list");

  auto list = RunVn(home, {"game", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.output;
  Json doc = LastJson(list.output);
  ASSERT_TRUE(doc.is_object()) << list.output;
  Json games = doc["games"];
  ASSERT_EQ(games.size(), 1u) << list.output;
  EXPECT_EQ(games[0]["game_id"], "10");
  EXPECT_EQ(games[0]["game_name"], "Half Life");
  EXPECT_EQ(games[0]["monitoring_state"], "MONITORING_STATE_ACTIVE");
  EXPECT_EQ(games[0]["monitored_location"], home.Root() + "/data/halflife/saves");

  // A call given live page state (a proxy) reaches the native side as plain data, and one given
  // what JSON cannot carry is refused: neither may leave the call unsettled.
  r = gui.Run(R"js(
    const settle = (p) => Promise.race([p.then((v) => ({ v }), (e) => ({ e: JSON.parse(e) })),
                                        new Promise((r) => setTimeout(() => r({ hung: true }), 20000))]);
    const sent = await settle(window.vn.app.ResolveLocationTokens(new Proxy(['HOME'], {}), 10, ''));
    const cycle = []; cycle.push(cycle);
    const refused = await settle(window.vn.app.ResolveLocationTokens(cycle, 10, ''));
    return { sent, refused };)js");
  ASSERT_STEP(r);
  EXPECT_EQ(r["value"]["sent"]["v"][0]["token"], "HOME") << r.dump();
  EXPECT_EQ(r["value"]["refused"]["e"]["code"], "INVALID_ARGUMENT") << r.dump();

  // Configure: a YAML error is marked with a wavy underline, and the path field is in mono.
  r = gui.Run(R"js(
    withText('button.card.game', 'Half Life').click();
    (await until('Configure', () => { const b = byText('button', 'Configure'); return b && !b.disabled && b; })).click();
    const yaml = await until('the YAML pane', () => $('[data-testid="yaml-pane"] .cm-content'));
    // No window manager gives the window focus here; the editor reads focus from the document.
    document.hasFocus = () => true;
    yaml.focus();
    await until('the YAML pane focused', () => $('.cm-editor.cm-focused'));
    document.execCommand('selectAll');
    document.execCommand('insertText', false, '- a\n- b\n');
    const mark = await until('the error mark', () => $('.cm-lintRange-error'), 40000);
    const cs = getComputedStyle(mark);
    return { line: cs.textDecorationLine || cs.webkitTextDecorationLine, style: cs.textDecorationStyle || cs.webkitTextDecorationStyle,
             colour: cs.textDecorationColor || cs.webkitTextDecorationColor };)js");
  ASSERT_STEP(r);
  Screenshot(x.display, "gui-e2e-6-configure-yaml-error");
  EXPECT_EQ(r["value"]["line"], "underline") << r.dump();
  EXPECT_EQ(r["value"]["style"], "wavy") << r.dump();
  EXPECT_EQ(r["value"]["colour"], "rgb(232, 64, 64)") << r.dump();

  // Moving the save folder: the save goes through, and the game is monitored at the new place.
  const std::string moved = home.Root() + "/data/halflife/moved";
  WriteFile(moved + "/slot1.sav", "level 4, 40 health");
  r = gui.Run(R"js(
    byText('button', 'Cancel').click();
    (await until('the discard question', () => byText('button', 'Discard'))).click();
    (await until('Configure', () => { const b = byText('button', 'Configure'); return b && !b.disabled && b; })).click();
    (await until('the location row', () => [...document.querySelectorAll('.summary button')].filter((b) => b.textContent === 'Edit').pop())).click();
    const field = await until('the path field', () => $('#path-template'));
    fill(field, ')js" + moved + R"js(');
    await until('the new folder resolved', () => withText('.summary', ')js" + moved + R"js('));
    await painted();
    return getComputedStyle(field).fontFamily;)js");
  ASSERT_STEP(r);
  Screenshot(x.display, "gui-e2e-7-configure-location");
  EXPECT_NE(r["value"].get<std::string>().find("IBM Plex Mono"), std::string::npos) << r.dump();
  r = gui.Run(R"js(
    byText('button', 'Save').click();
    (await until('the relocate question', () => byText('button', 'Relocate'))).click();
    await until('the report', () => withText('[role="status"]', 'Monitoring relocated'));
    await until("the game's screen", () => byText('h1', 'Half Life'));
    return document.body.innerText;)js");
  ASSERT_STEP(r);
  Screenshot(x.display, "gui-e2e-8-relocated");
  list = RunVn(home, {"game", "list", "--json"});
  doc = LastJson(list.output);
  ASSERT_TRUE(doc.is_object()) << list.output;
  EXPECT_EQ(doc["games"][0]["monitored_location"], moved) << list.output;

  // Escape still goes back after Configure.
  r = gui.Run(R"js(
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await until('the previous screen', () => !byText('h1', 'Half Life'));
    return true;)js");
  ASSERT_STEP(r);

  // Closing the window ends vn-gui cleanly; the service keeps running.
  // (The reply may not make it out before the window is gone.)
  gui.Run("setTimeout(() => window.vn.window.quit(), 0); return true;");
  EXPECT_EQ(gui.Wait(), 0) << gui.Processes() << gui.Stderr();
  EXPECT_FALSE(svc.Wait(std::chrono::milliseconds(0)).has_value());
}

TEST(GuiE2E, RestoresASnapshotFromTheSaveHistory) {
  FakeBackend backend;
  TempHome home;
  home.Set("VN_API_URL", backend.URL());
  const std::string save = home.Root() + "/data/halflife/saves/slot1.sav";
  const std::string snapshot_bytes = std::string("level 3\0\r\n\xff", 11);
  WriteFile(save, snapshot_bytes);
  Service svc(home);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();

  // Signed in and monitoring with vn; one snapshot stored, then the save moves on.
  auto login = LoginWithVn(home, "player@example.com", "correct horse");
  ASSERT_EQ(login.status, 0) << login.output;
  auto add = RunVn(home, {"add-game", "10"});
  ASSERT_EQ(add.status, 0) << add.output;
  auto snap = RunVn(home, {"--json", "game", "snapshot", "10", "main"});
  ASSERT_EQ(snap.status, 0) << snap.output;
  const std::string history_id = LastJson(snap.output)["snapshot_result"].value("history_id", "");
  ASSERT_FALSE(history_id.empty()) << snap.output;
  std::string listed;
  ASSERT_TRUE(WaitUntil([&] {
    auto list = RunVn(home, {"--json", "save", "list", "10", "main"});
    listed = list.output;
    for (const auto& e : LastJson(list.output).value("entries", Json::array())) {
      if (e.value("history_id", "") == history_id) return e.value("status", "") == "HISTORY_ENTRY_STATUS_COMPLETED";
    }
    return false;
  })) << "the snapshot never completed:\n" << listed;
  WriteFile(save, "level 9, 1 health");
  // The watcher captures the newer save once its debounce has run out. Waiting for that entry
  // leaves the history as the user would find it, with a newer entry above the one to restore,
  // and the write no longer waiting to be captured while the page is driven.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto list = RunVn(home, {"--json", "save", "list", "10", "main"});
        listed = list.output;
        for (const auto& e : LastJson(list.output).value("entries", Json::array())) {
          if (e.value("history_id", "") != history_id && e.value("status", "") == "HISTORY_ENTRY_STATUS_COMPLETED") {
            return true;
          }
        }
        return false;
      },
      std::chrono::minutes(2)))
      << "the watcher never captured the newer save:\n" << listed;

  Xvfb x;
  Gui gui(home, x.display);

  // The game's save history holds the snapshot (its details name the history id).
  Json r = gui.Run(R"js(
    (await until('the game in the list', () => withText('button.card.game', 'Half Life'))).click();
    await until("the game's screen", () => byText('h1', 'Half Life'));
    (await until('the save', () => $('.card.save'))).click();
    const historyId = )js" + Json(history_id).dump() + R"js(;
    const entry = await until('the synced entry', () => {
      for (const c of document.querySelectorAll('.entry .content:not([data-opened])')) {
        c.dataset.opened = 'yes';
        c.click();
      }
      const e = historyEntry(historyId);
      return e && [...e.querySelectorAll('.badge')].some((b) => b.textContent.trim() === 'synced') && e;
    });
    entry.scrollIntoView();
    return entry.innerText;)js");
  ASSERT_STEP(r);
  Screenshot(x.display, "gui-e2e-6-save-history");

  // Its restore dialog: over the current save, with a safety snapshot first.
  r = gui.Run(R"js(
    const historyId = )js" + Json(history_id).dump() + R"js(;
    const entry = historyEntry(historyId);
    [...entry.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Restore').click();
    const dialog = await until('the restore dialog', () => withText('h2', 'Restore Snapshot')?.parentElement);
    return {
      text: dialog.innerText,
      current: dialog.querySelector('input[value=current]').checked,
      safety: dialog.querySelector('input[type=checkbox]').checked,
    };)js");
  ASSERT_STEP(r);
  EXPECT_TRUE(r["value"]["current"].get<bool>()) << r.dump();
  EXPECT_TRUE(r["value"]["safety"].get<bool>()) << r.dump();
  EXPECT_NE(r["value"]["text"].get<std::string>().find("The current files are backed up first"), std::string::npos)
      << r.dump();
  Screenshot(x.display, "gui-e2e-7-restore-dialog");

  // Confirmed: the safety snapshot, then the restore. The page's "Restore started" says only that
  // the restore was queued, and the capture that follows a restore may clear the status bar's
  // report before it shows, so the step waits for the restore's own outcome on the event stream the
  // page receives; every result the status bar shows is recorded as it appears.
  r = gui.Run(R"js(
    const shown = [];
    new MutationObserver(() => {
      const s = $('.statusbar .ok, .statusbar .fail');
      if (s && shown[shown.length - 1] !== s.textContent.trim()) shown.push(s.textContent.trim());
    }).observe($('.statusbar'), { subtree: true, childList: true, characterData: true });
    const restores = [];
    const off = window.vn.on('vn:event', (ev) => {
      if (ev?.operation?.kind === 'OPERATION_KIND_RESTORE') restores.push(ev.operation);
    });
    byText('button', '⤓ Restore').click();
    const outcome = await until('the restore to end', () => {
      const failed = shown.find((t) => t.startsWith('✗')) || withText('h2', "Safety backup didn't complete")?.textContent;
      if (failed) throw new Error('the page reports: ' + failed + ' (results shown: ' + shown.join('; ') + ')');
      return restores.find((o) => o.state === 'OPERATION_STATE_COMPLETED' || o.state === 'OPERATION_STATE_FAILED');
    }, 240000);
    off();
    if (outcome.state !== 'OPERATION_STATE_COMPLETED') throw new Error('the restore failed: ' + JSON.stringify(outcome));
    return shown;)js",
              std::chrono::seconds(300));
  ASSERT_STEP(r);
  EXPECT_EQ(ReadFile(save), snapshot_bytes) << "the restore ended without bringing the bytes back";
  Screenshot(x.display, "gui-e2e-8-restored");

  // The safety snapshot holds what the restore replaced.
  auto after = RunVn(home, {"--json", "save", "list", "10", "main"});
  std::string safety_id;
  for (const auto& e : LastJson(after.output).value("entries", Json::array())) {
    if (e.value("history_id", "") != history_id) safety_id = e.value("history_id", "");
  }
  ASSERT_FALSE(safety_id.empty()) << after.output;
  auto back = RunVn(home, {"save", "restore", "10", "main", safety_id, "--to", home.Root() + "/safety"});
  ASSERT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(ReadFile(home.Root() + "/safety/slot1.sav"), "level 9, 1 health");

  // Settings show the signed-in account and the service, online.
  r = gui.Run(R"js(
    byText('.sidebar button', 'Settings').click();
    await until('the settings', () => byText('h1', 'Settings') && withText('.conn', 'Online'));
    await until('the service version', () => !withText('.row', 'Version')?.textContent.includes('—'));
    return document.querySelector('.screen').innerText;)js");
  ASSERT_STEP(r);
  EXPECT_NE(r["value"].get<std::string>().find("player@example.com"), std::string::npos) << r.dump();
  Screenshot(x.display, "gui-e2e-9-settings");

  // The service stops while the user is signed in on My Games: the window shows the connection
  // screen with the way to start the service again, and never the sign-in form on the way there.
  r = gui.Run(R"js(
    byText('.sidebar button', 'My Games').click();
    await until('the game list', () => withText('button.card.game', 'Half Life'));
    window.signInShown = false;
    new MutationObserver(() => { if ($('#login-email')) window.signInShown = true; })
      .observe(document.body, { subtree: true, childList: true });
    return true;)js");
  ASSERT_STEP(r);
  auto stop = RunVn(home, {"service", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.output;
  ASSERT_TRUE(svc.Wait().has_value()) << "the service did not stop";
  r = gui.Run(R"js(
    for (const end = Date.now() + 40000; !byText('button', 'Start Service') && Date.now() < end;) {
      await new Promise((r) => setTimeout(r, 50));
    }
    return { text: document.body.innerText, signInShown: window.signInShown };)js");
  ASSERT_STEP(r);
  Screenshot(x.display, "gui-e2e-10-service-stopped");
  EXPECT_NE(r["value"]["text"].get<std::string>().find("Cannot reach the service. It may be starting up."),
            std::string::npos)
      << r.dump();
  EXPECT_FALSE(r["value"]["signInShown"].get<bool>()) << r.dump();

  gui.Run("setTimeout(() => window.vn.window.quit(), 0); return true;");
  EXPECT_EQ(gui.Wait(), 0) << gui.Processes() << gui.Stderr();
}

}  // namespace
}  // namespace vn::e2e
