/*
 * Tests the RPC server from the outside in. It first covers the error-to-status mapping and
 * operation error codes, then the request validators and the custom restore-destination checks
 * (spelled through links and bind mounts too), then the operation registry and the fan-out to
 * watchers. RpcCallTest calls Server methods directly with a null ServerContext and compares the
 * status, its error detail and the captured "rpc: " log lines. RpcServiceTest runs RunEventBus and
 * Serve on a real listener under a temporary socket path and talks to them through the CLI client.
 * Fakes stand in for the core, monitoring and catalog: they hold fixed games and atomic flags that
 * the tests flip.
 */
#include "rpc/service.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "base/testutil.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "cli/client.h"
#include "monitoring/layoutvalidate/validation_error.h"
#include "platform/ipc/ipc.h"
#include "protocol/status.h"
#include "restapi/restapi.h"
#include "rpc/errors.h"
#include "rpc/validate.h"

namespace vn::rpc {
namespace {

namespace v2 = client::v2;

// ---- error mapping ----

TEST(MapErrorTest, Table) {
  // A coded error whose text mentions being offline. Its code, not its words, decides the result:
  // it maps to INTERNAL, not to UNAVAILABLE as the restapi offline kind does.
  const Error coded_internal = NewCodedError(v2::ERROR_CODE_INTERNAL, "backend offline, try later");
  struct Case {
    const char* name;
    Error err;
    grpc::StatusCode status;
    std::optional<v2::ErrorCode> detail;  // none: a bare status
    // The expected status message. When a detail is present, its message must equal this same
    // text, as the loop checks.
    std::string message;
  };
  // ErrOffline sits three wraps deep, next to a second cause joined by a double %w. The offline
  // kind is still found in the chain, while the status message keeps the whole outer text.
  const Error deep_offline =
      Errorf("outer: %w", Errorf("middle: %w", Errorf("%w: %w", restapi::ErrOffline, Error::New("dial tcp: refused"))));
  // Two message rules show here. Restapi kinds keep the full wrapped text, but a coded error keeps
  // only its own text, so the "monitor: " prefix is dropped. A layout validation fault becomes
  // INVALID_ARGUMENT with the ValidationError text of stage "definition_load". An error with
  // neither code nor kind becomes a bare INTERNAL with no detail.
  const Case cases[] = {
      {"offline deep in the chain", deep_offline, grpc::StatusCode::UNAVAILABLE, v2::ERROR_CODE_OFFLINE, deep_offline.Text()},
      {"sign-in required", Errorf("list: %w", restapi::ErrAuthRequired), grpc::StatusCode::UNAUTHENTICATED,
       v2::ERROR_CODE_AUTH_REQUIRED, "list: restapi: auth required"},
      {"backend refuses the input", Errorf("%w: bad: name", restapi::ErrInvalidArgument),
       grpc::StatusCode::INVALID_ARGUMENT, v2::ERROR_CODE_INVALID_ARGUMENT, "restapi: invalid argument: bad: name"},
      {"wrapped coded keeps its own text", Errorf("monitor: %w", NewCodedError(v2::ERROR_CODE_NOT_FOUND, "game 7 not found")),
       grpc::StatusCode::NOT_FOUND, v2::ERROR_CODE_NOT_FOUND, "game 7 not found"},
      {"coded INTERNAL mentioning offline", coded_internal, grpc::StatusCode::INTERNAL, v2::ERROR_CODE_INTERNAL,
       "backend offline, try later"},
      {"coded UNSPECIFIED", NewCodedError(v2::ERROR_CODE_UNSPECIFIED, "odd"), grpc::StatusCode::INTERNAL,
       v2::ERROR_CODE_UNSPECIFIED, "odd"},
      {"layout validation fault", Errorf("layout: %w", layoutvalidate::NewError("SLV001", "$.a", "bad")),
       grpc::StatusCode::INVALID_ARGUMENT, v2::ERROR_CODE_INVALID_ARGUMENT,
       layoutvalidate::ValidationError{"SLV001", "$.a", "bad", "definition_load"}.Error()},
      {"uncoded", Errorf("store: write: %w", Error::New("disk full")), grpc::StatusCode::INTERNAL, std::nullopt,
       "store: write: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ErrorDetailOf reads the detail back from the status, so each case checks what a client would
    // decode, not only the status code.
    grpc::Status s = MapError(c.err);
    EXPECT_EQ(s.error_code(), c.status);
    EXPECT_EQ(s.error_message(), c.message);
    auto detail = protocol::ErrorDetailOf(s);
    // Both sides must agree on presence before either is dereferenced below. An EXPECT here would
    // let the loop go on to dereference an empty optional.
    ASSERT_EQ(detail.has_value(), c.detail.has_value());
    if (detail) {
      EXPECT_EQ(detail->code, *c.detail);
      EXPECT_EQ(detail->message, c.message);
    }
  }
  // A null Error, meaning no failure, maps to an OK status.
  EXPECT_TRUE(MapError(Error()).ok());
}

// OperationErrorCode gives the code that an operation's failure record carries. In every case here
// it yields a concrete code: an UNSPECIFIED coded error, the backend's 5xx and a plain local fault
// all come out as INTERNAL.
TEST(OperationErrorCodeTest, Table) {
  struct Case {
    const char* name;
    Error err;
    v2::ErrorCode want;
  };
  // Each restapi kind maps to its own code even under several layers of wrapping, and a wrapped
  // coded error keeps its code (BUSY here).
  const Case cases[] = {
      {"upload intent while the backend is down",
       Errorf("createUpload: %w", Errorf("%w: %w", restapi::ErrOffline, Error::New("connection refused"))),
       v2::ERROR_CODE_OFFLINE},
      {"unknown history entry", Errorf("get download URL: %w", restapi::ErrNotFound), v2::ERROR_CODE_NOT_FOUND},
      {"intent refused", Errorf("createUpload: %w: taken", restapi::ErrConflict), v2::ERROR_CODE_CONFLICT},
      {"signed out", Errorf("createUpload: %w", restapi::ErrAuthRequired), v2::ERROR_CODE_AUTH_REQUIRED},
      {"backend refuses the input", Errorf("%w: bad: x", restapi::ErrInvalidArgument), v2::ERROR_CODE_INVALID_ARGUMENT},
      {"coded", Errorf("x: %w", NewCodedError(v2::ERROR_CODE_BUSY, "busy")), v2::ERROR_CODE_BUSY},
      {"coded without a code", NewCodedError(v2::ERROR_CODE_UNSPECIFIED, "odd"), v2::ERROR_CODE_INTERNAL},
      {"backend's 5xx", Errorf("x: %w", restapi::ErrInternal), v2::ERROR_CODE_INTERNAL},
      {"local fault", Error::New("restore: archive validation failed"), v2::ERROR_CODE_INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One expectation per case, so SCOPED_TRACE names the failing row.
    EXPECT_EQ(OperationErrorCode(c.err), c.want);
  }
}

// ---- validation ----

// A status as the tests compare it: "ok", or its message.
std::string msg(const grpc::Status& s) { return s.ok() ? std::string("ok") : s.error_message(); }

// A restore of history entry 9 of save "s" of game 1, to a place the test sets.
v2::RestoreSnapshotRequest RestoreRequest() {
  // Game, save and history id are all set and non-zero, so each validation case fails only on the
  // field it edits. No target is set, which the first case shows is valid.
  v2::RestoreSnapshotRequest r;
  r.set_game_id(1);
  r.set_save_id("s");
  r.set_history_id(9);
  return r;
}

TEST(ValidateTest, Messages) {
  v2::LoginRequest login;
  // An email made only of blanks counts as missing, so the email is trimmed before it is tested
  // for emptiness.
  login.set_email("  ");
  login.set_password("x");
  EXPECT_EQ(msg(ValidateLoginRequest(&login)), "email is required");
  // Trimming also covers Unicode blanks (a no-break space before, an em space after). The address
  // inside them passes, so the check moves on to the empty password.
  login.set_email("\u00a0a@b\u2003");  // Unicode blanks around a real address
  login.set_password("");
  EXPECT_EQ(msg(ValidateLoginRequest(&login)), "password is required");
  // An email made only of Unicode blanks is still missing. Its check comes before the password's,
  // which is also empty here.
  login.set_email("\u2003\u00a0");
  EXPECT_EQ(msg(ValidateLoginRequest(&login)), "email is required");
  // A null request gets a message of its own instead of a field message.
  EXPECT_EQ(msg(ValidateLoginRequest(nullptr)), "request is required");

  v2::GetMonitoredGameRequest get;
  // -5 passes: this validator does not refuse negative game ids.
  get.set_game_id(-5);
  EXPECT_EQ(msg(ValidateGetMonitoredGameRequest(&get)), "ok");

  v2::RefreshSaveHistoryRequest refresh;
  // An unset game_id passes, but one set explicitly to 0 is refused. The validator tells whether
  // the field is present apart from its value.
  EXPECT_EQ(msg(ValidateRefreshSaveHistoryRequest(&refresh)), "ok");
  refresh.set_game_id(0);
  EXPECT_EQ(msg(ValidateRefreshSaveHistoryRequest(&refresh)), "game_id is required");

  v2::MonitorGameRequest monitor;
  monitor.set_game_id(3);
  // A monitor request that has a game but no spec is refused on the missing spec.
  EXPECT_EQ(msg(ValidateMonitorGameRequest(&monitor)), "spec is required");

  struct RestoreCase {
    const char* name;
    std::function<void(v2::RestoreSnapshotRequest&)> edit;
    std::string want;
  };
  // The cases show the order of checks. history_id comes first, since the second case breaks both
  // it and the target and gets only the history message. Then comes a blank target save, then the
  // destination's emptiness, its absoluteness and cleanliness (no ".."), then the
  // root/home/ancestor rule, then reserved temporary names in any path element. "/home/u2" shares
  // a string prefix with the home but passes, so ancestry is judged by path element.
  const RestoreCase cases[] = {
      {"no target", [](auto&) {}, "ok"},
      {"history id first", [](auto& r) { r.set_history_id(0); r.set_target_save_id(" "); }, "history_id is required"},
      {"blank target save", [](auto& r) { r.set_target_save_id(" "); }, "target_save_id is required"},
      {"blank destination", [](auto& r) { r.set_destination_path(""); }, "destination_path is required"},
      {"relative destination", [](auto& r) { r.set_destination_path("saves/slot1"); },
       "destination_path \"saves/slot1\" must be an absolute, clean path"},
      {"unclean destination", [](auto& r) { r.set_destination_path("/home/u/games/../x"); },
       "destination_path \"/home/u/games/../x\" must be an absolute, clean path"},
      {"root", [](auto& r) { r.set_destination_path("/"); },
       "destination_path \"/\" must not be the root, the home folder or one of its parents"},
      {"home", [](auto& r) { r.set_destination_path("/home/u"); },
       "destination_path \"/home/u\" must not be the root, the home folder or one of its parents"},
      {"above home", [](auto& r) { r.set_destination_path("/home"); },
       "destination_path \"/home\" must not be the root, the home folder or one of its parents"},
      {"named like a restore's old copy", [](auto& r) { r.set_destination_path("/home/u/saves.__vn_tmp_old__"); },
       "destination_path \"/home/u/saves.__vn_tmp_old__\" holds \"saves.__vn_tmp_old__\", a name that restores keep "
       "for their own temporary copies; choose another name"},
      {"inside a folder named like a new copy", [](auto& r) { r.set_destination_path("/home/u/x.__vn_tmp_new__/s"); },
       "destination_path \"/home/u/x.__vn_tmp_new__/s\" holds \"x.__vn_tmp_new__\", a name that restores keep for "
       "their own temporary copies; choose another name"},
      {"named like a staging folder", [](auto& r) { r.set_destination_path("/home/u/vn-restore-ab12cd"); },
       "destination_path \"/home/u/vn-restore-ab12cd\" holds \"vn-restore-ab12cd\", a name that restores keep for "
       "their own temporary copies; choose another name"},
      {"sibling with a common prefix", [](auto& r) { r.set_destination_path("/home/u2"); }, "ok"},
      {"inside home", [](auto& r) { r.set_destination_path("/home/u/.local/share/game/slot1"); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v2::RestoreSnapshotRequest r = RestoreRequest();
    c.edit(r);
    // The home the rules compare against is the second argument, here "/home/u". So "/", "/home"
    // and "/home/u" are refused and anything below the home passes.
    grpc::Status s = ValidateRestoreSnapshotRequest(&r, "/home/u");
    EXPECT_EQ(msg(s), c.want);
    // Every refusal from this validator uses INVALID_ARGUMENT, whichever rule fired.
    if (!s.ok()) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
  }
}

// A folder the user picks for a restore never takes the place of a game's save folder or a tracked
// save, however it is spelled.
TEST(ValidateTest, ACustomDestinationKeepsClearOfEverySave) {
  // A real tree on disk, because CheckCustomDestination resolves links. The cases below depend on
  // home/link really pointing at home/data.
  testutil::TempDir home("vn-customdest");
  const std::string root = home / "data/ValleyFarm/Saves";
  ASSERT_FALSE(MkdirAll(root + "/FarmA", 0755));
  ASSERT_FALSE(MkdirAll(root + "/FarmB", 0755));
  ASSERT_FALSE(MkdirAll(home / "single", 0755));
  ASSERT_FALSE(AtomicWriteFile(home / "single/slot.sav", "x"));
  // home/link points at home/data, so home/link/ValleyFarm is the Valley Farm tree spelled another
  // way.
  ASSERT_EQ(::symlink((home / "data").c_str(), (home / "link").c_str()), 0);
  std::vector<v2::MonitoredGame> games(2);
  games[0].set_game_id(20);
  games[0].set_game_name("Valley Farm");
  games[0].set_monitored_location(root);
  for (const char* farm : {"FarmA", "FarmB"}) {
    auto* s = games[0].add_saves();
    s->set_save_id(farm);
    s->set_monitored_location(root + "/" + farm);
  }
  games[0].add_saves()->set_save_id("cloud only");  // no path: nothing to keep clear of
  games[1].set_game_id(30);
  games[1].set_monitored_location(home / "elsewhere");
  // Game 30's tracked save is a single file, not a folder. The cases show that the file, its
  // parent folder and any path under the file are all kept clear of.
  games[1].add_saves()->set_monitored_location(home / "single/slot.sav");
  // The shared tail of Valley Farm refusals. A game with a name is quoted with its id, while game
  // 30 has no name and appears as "game 30" alone.
  const std::string farm_msg = "which \"Valley Farm\" (game 20) monitors; choose a folder outside it";
  struct Case {
    std::string dest;
    std::string want;  // end of the message, "ok" for none
  } cases[] = {
      {root, farm_msg},
      {root + "/FarmA", farm_msg},
      {home / "data", farm_msg},
      {home / "link/ValleyFarm", farm_msg},  // through a link in its folders
      {home / "single/slot.sav", "which game 30 monitors; choose a folder outside it"},
      {home / "single", "which game 30 monitors; choose a folder outside it"},
      {root + "/FarmA/restored", "destination_path \"" + root + "/FarmA/restored\" is inside " + root + ", " + farm_msg},
      {home / "link/ValleyFarm/Saves/new", "is inside " + root + ", " + farm_msg},  // through a link
      {home / "single/slot.sav/x", "which game 30 monitors; choose a folder outside it"},
      {home / "out/restored", "ok"},
      {home / "data2", "ok"},
      {home / "link", "ok"},  // the swap moves the link itself aside, not what it points at
  };
  // Each case gives a destination and the expected end of the message. Refusals also have their
  // start checked below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    // A destination that is a monitored path, or holds one, is refused as "is or contains". One
    // below it is refused as "is inside" and names the game's monitored location, not the save:
    // root/FarmA/restored reports root.
    grpc::Status s = CheckCustomDestination(c.dest, games);
    // A refusal must start with the destination exactly as given, even when it reached the save
    // through a link.
    if (c.want != "ok") {
      EXPECT_TRUE(msg(s).starts_with("destination_path \"" + c.dest + "\" is ")) << msg(s);
    }
    // An OK status also passes this check, because msg gives "ok" for it and ends_with("ok") then
    // holds.
    EXPECT_TRUE(msg(s).ends_with(c.want)) << msg(s);
    if (!s.ok()) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
  }
}

// A destination is judged by where it leads: a link on its way, or a home spelled through a link,
// does not let a restore past the rules its real path breaks.
TEST(ValidateTest, ALinkOnTheWayDoesNotHideWhereADestinationLeads) {
  testutil::TempDir tmp("vn-destlinks");
  // The home lives inside the temporary tree, so links can be made in it without touching the real
  // user's folders.
  const std::string home = tmp / "home/u";
  // Outside the home, so that each case meets only the rule it is about.
  const std::string root = tmp / "games/halflife/saves";
  ASSERT_FALSE(MkdirAll(root + "/profiles", 0755));
  // A real folder with a reserved temporary name, so the "piece" link can lead into it.
  ASSERT_FALSE(MkdirAll(home + "/x.__vn_tmp_new__", 0755));
  ASSERT_FALSE(MkdirAll(tmp / "elsewhere", 0755));
  // Each pair is target then link. home/top points at "/", so home/top followed by tmp/home spells
  // tmp/home, the home's parent, through the root.
  const std::pair<std::string, std::string> links[] = {
      {root + "/profiles", home + "/lnk"},  // a folder inside the monitored one, not a save itself
      {tmp / "home", home + "/up"},         // the home's parent
      {"/", home + "/top"},
      {home + "/x.__vn_tmp_new__", home + "/piece"},
      {tmp / "elsewhere", home + "/out"},
      {home, tmp / "homelink"},
      {tmp / "games", tmp / "gameslink"},
  };
  // Links are made after the folders they point at. Tests on links that fail to be made would
  // prove nothing, hence ASSERT.
  for (const auto& [target, link] : links) ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  // A save that is gone from the disk, configured through a link.
  const std::vector<GuardedPath> guarded = {{root, 10, "Half Life"}, {tmp / "gameslink/halflife/gone", 11, "Gone"}};
  // The shared tail of every refusal by the home rule.
  const std::string parents = " must not be the root, the home folder or one of its parents";
  struct Case {
    std::string name, dest, home, want;  // home "" is the real one
  } cases[] = {
      {"below a link into the monitored folder", home + "/lnk/restored", "",
       "destination_path \"" + home + "/lnk/restored\" is inside " + root +
           ", which \"Half Life\" (game 10) monitors; choose a folder outside it"},
      {"the home through a link to its parent", home + "/up/u", "", "destination_path \"" + home + "/up/u\"" + parents},
      {"the home's parent through a link to the root", home + "/top" + tmp / "home", "",
       "destination_path \"" + home + "/top" + tmp / "home" + "\"" + parents},
      {"a restore piece's name through a link", home + "/piece/s", "",
       "destination_path \"" + home + "/piece/s\" holds \"x.__vn_tmp_new__\", a name that restores keep for their own "
       "temporary copies; choose another name"},
      {"a missing save configured through a link", tmp / "games/halflife/gone/x", "",
       "destination_path \"" + tmp / "games/halflife/gone/x" + "\" is inside " + tmp / "gameslink/halflife/gone" +
           ", which \"Gone\" (game 11) monitors; choose a folder outside it"},
      {"the real home, the home given through a link", home, tmp / "homelink",
       "destination_path \"" + home + "\"" + parents},
      {"through a link to an unrelated folder", home + "/out/restored", "", "ok"},
      {"a link to the root as the destination itself", home + "/top", "", "ok"},  // the swap moves the link aside
  };
  // Each case shows that one rule catches a destination only when its real path is resolved. The
  // last two cases show that a link which is itself the destination is judged as the link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v2::RestoreSnapshotRequest r = RestoreRequest();
    r.set_destination_path(c.dest);
    // In the service's order: the request's own checks, then the monitored games'.
    grpc::Status s = ValidateRestoreSnapshotRequest(&r, c.home.empty() ? home : c.home);
    // The monitored-games check runs only when the request's own checks passed, so each refusal
    // comes from exactly one of the two.
    if (s.ok()) s = CheckCustomDestination(c.dest, guarded);
    // For the missing save reached through a link, the message quotes the guarded path as
    // configured (under gameslink), not the real path the destination matched.
    EXPECT_EQ(msg(s), c.want);
    if (!s.ok()) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
  }
}

// A folder reached through a bind mount is the same folder: restoring over it, or into it, is
// refused like restoring over or into the monitored folder itself. Runs in a child with a mount
// namespace of its own, so no mount outlives it.
TEST(ValidateTest, ABindMountDoesNotHideAMonitoredFolder) {
  // A monitored folder plus an empty folder, onto which the child bind-mounts the monitored
  // folder's parent.
  testutil::TempDir home("vn-bind");
  const std::string root = home / "halflife/saves";
  ASSERT_FALSE(MkdirAll(root, 0755));
  ASSERT_FALSE(MkdirAll(home / "hlbind", 0755));
  std::vector<GuardedPath> guarded = {{root, 10, "Half"}};
  const std::string bound = home / "hlbind";
  // The checks run in a forked child so that the mount namespace it enters dies with it. Any
  // failure to set up the mounts exits 77, which the parent turns into a skip.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Making "/" recursively private before binding keeps the new mount from spreading back into
    // the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((home / "halflife").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    // 1: over the root, 2: inside it; a third, outside, must pass.
    int code = 0;
    // Bit 1: bound/saves is the monitored folder reached by another route. It must be refused as
    // "is or contains", naming root and not the bound spelling.
    if (!CheckCustomDestination(bound + "/saves", guarded).error_message().ends_with(
            "is or contains " + root + ", which \"Half\" (game 10) monitors; choose a folder outside it")) {
      code |= 1;
    }
    if (!CheckCustomDestination(bound + "/saves/restored", guarded).error_message().ends_with(
            "is inside " + root + ", which \"Half\" (game 10) monitors; choose a folder outside it")) {
      code |= 2;
    }
    // Bit 4: a path under the bind that does not lead into the monitored folder must pass.
    if (!CheckCustomDestination(bound + "/other", guarded).ok()) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  // The parent reads the child's exit code as a set of failure bits, decoded by the message on the
  // last line.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 77 means the child could not enter a namespace or mount, not that a check failed.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: over the root passed, 2: inside it passed, 4: outside refused";
}

// ---- operation registry ----

v2::Operation Op(std::string id, v2::OperationKind kind, int64_t game, std::string save, v2::OperationState state) {
  // A bare operation record with only id, kind, game, save and state set. Stage, progress and
  // error stay empty unless a test adds them.
  v2::Operation op;
  op.set_op_id(std::move(id));
  op.set_kind(kind);
  op.set_game_id(game);
  op.set_save_id(std::move(save));
  op.set_state(state);
  return op;
}

// Covers joining by (game, save), update ordering and the failing of every active operation at
// shutdown.
TEST(OperationRegistryTest, JoinUpdateAndFailAll) {
  OperationRegistry reg;
  SubscriberRegistry watchers;
  auto sub = std::make_shared<Subscriber>();
  // Neither registration nor Update broadcasts to watchers here. The only events this subscriber
  // ends up with are FailAll's, as the last check shows.
  watchers.Add(sub);

  // The first active snapshot of game 1's save "s" registers under its own id, A.
  auto [first, registered] = reg.GetOrRegisterActiveSnapshot(Op("A", v2::OPERATION_KIND_SNAPSHOT, 1, "s", v2::OPERATION_STATE_QUEUED));
  EXPECT_TRUE(registered);
  // A second request for the same game and save joins A. The returned record is A's, not B's.
  auto [joined, again] = reg.GetOrRegisterActiveSnapshot(Op("B", v2::OPERATION_KIND_SNAPSHOT, 1, "s", v2::OPERATION_STATE_QUEUED));
  EXPECT_FALSE(again);
  EXPECT_EQ(joined.op_id(), "A");
  // Another game's save of the same id is its own operation.
  EXPECT_TRUE(reg.GetOrRegisterActiveSnapshot(Op("C", v2::OPERATION_KIND_SNAPSHOT, 2, "s", v2::OPERATION_STATE_QUEUED)).second);

  // Unknown ids (automatic captures) change nothing; a finished operation does not go back.
  EXPECT_FALSE(reg.Update(Op("auto:1:s", v2::OPERATION_KIND_SNAPSHOT, 1, "s", v2::OPERATION_STATE_RUNNING)));
  EXPECT_FALSE(reg.Get("auto:1:s"));
  // A completed update applies, and once A is terminal the RUNNING update after it is refused,
  // leaving A COMPLETED.
  EXPECT_TRUE(reg.Update(Op("A", v2::OPERATION_KIND_SNAPSHOT, 1, "s", v2::OPERATION_STATE_COMPLETED)));
  EXPECT_FALSE(reg.Update(Op("A", v2::OPERATION_KIND_SNAPSHOT, 1, "s", v2::OPERATION_STATE_RUNNING)));
  EXPECT_EQ(reg.Get("A")->state(), v2::OPERATION_STATE_COMPLETED);
  // With A finished, a new snapshot of the same save registers.
  EXPECT_TRUE(reg.GetOrRegisterActiveSnapshot(Op("D", v2::OPERATION_KIND_SNAPSHOT, 1, "s", v2::OPERATION_STATE_QUEUED)).second);

  // C gets a stage and progress so that FailAll can be seen clearing them.
  auto running = Op("C", v2::OPERATION_KIND_SNAPSHOT, 2, "s", v2::OPERATION_STATE_RUNNING);
  running.set_stage(v2::OPERATION_STAGE_UPLOADING);
  running.mutable_progress()->set_bytes_total(10);
  EXPECT_TRUE(reg.Update(running));
  // A queued record relayed late does not take a running operation back.
  EXPECT_EQ(reg.Apply(Op("C", v2::OPERATION_KIND_SNAPSHOT, 2, "s", v2::OPERATION_STATE_QUEUED)),
            OperationRegistry::UpdateOutcome::kStale);
  // The stale QUEUED record left C untouched, its stage included.
  EXPECT_EQ(reg.Get("C")->stage(), v2::OPERATION_STAGE_UPLOADING);
  // FailAll turns each still-active record (C running, D queued) into FAILED with an INTERNAL
  // "service shutting down" error. It clears stage and progress, leaves completed A as it is, and
  // broadcasts each record it failed.
  reg.FailAll(watchers);
  EXPECT_TRUE(reg.ListActive().empty());
  EXPECT_EQ(reg.Get("A")->state(), v2::OPERATION_STATE_COMPLETED);
  auto c = *reg.Get("C");
  EXPECT_EQ(c.state(), v2::OPERATION_STATE_FAILED);
  EXPECT_EQ(c.stage(), v2::OPERATION_STAGE_UNSPECIFIED);
  EXPECT_FALSE(c.has_progress());
  EXPECT_EQ(c.error().code(), v2::ERROR_CODE_INTERNAL);
  EXPECT_EQ(c.error().message(), "service shutting down");
  // A set, because the order in which FailAll broadcasts C and D is not fixed by this test.
  std::set<std::string> broadcast;
  while (auto ev = sub->ch.TryRecv()) broadcast.insert(ev->operation().op_id());
  EXPECT_EQ(broadcast, (std::set<std::string>{"C", "D"}));
}

// ---- watchers ----

v2::Event Numbered(int64_t n) {
  // An event told apart by its game id, so the order of what arrives can be checked by number.
  v2::Event ev;
  ev.set_event_type(v2::EVENT_TYPE_SAVE_UPDATED);
  ev.set_game_id(n);
  return ev;
}

// An EventSender that always reports success and keeps what it was sent. A mutex guards the list
// because DrainSubscriber calls Send from its own task while the test takes from it.
class RecordingSender : public EventSender {
 public:
  bool Send(const v2::Event& ev) override {
    std::lock_guard lock(mu);
    got.push_back(ev);
    return true;
  }
  // Returns everything received so far and empties the list, so each wait sees only what is new.
  std::vector<v2::Event> Take() {
    std::lock_guard lock(mu);
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<v2::Event> got;
};

// One slow watcher must not cost a fast one any events. It gets its backlog, then a single count
// of what it lost, then live events again.
TEST(WatcherTest, SlowWatcherGetsBacklogThenOneLostNoticeThenLiveEvents) {
  SubscriberRegistry reg;
  auto slow = std::make_shared<Subscriber>();
  auto fast = std::make_shared<Subscriber>();
  // The registration's done context is what DrainSubscriber is given to learn that the bus has
  // closed.
  auto slow_reg = reg.Add(slow);
  reg.Add(fast);
  // The slow watcher's sender is not running yet: its queue fills and then drops.
  std::vector<int64_t> fast_got;
  // 74 events while slow's queue is never read. 64 fit, the backlog checked below, and the other
  // 10 become its lost count.
  for (int i = 1; i <= 74; i++) {
    reg.Broadcast(Numbered(i));
    while (auto ev = fast->ch.TryRecv()) fast_got.push_back(ev->game_id());
  }
  EXPECT_EQ(fast_got.size(), 74u);  // unaffected by the other's drops
  EXPECT_EQ(fast->lost.load(), 0u);

  RecordingSender out;
  std::atomic<bool> stop{false};
  // DrainSubscriber sends slow's backlog, then one EVENTS_LOST notice with the count, then live
  // events. The stop callback stays false throughout, so the sender ends only on CloseAll.
  Task sender = Go("test-drain", [&] { DrainSubscriber(*slow, out, slow_reg.done, [&] { return stop.load(); }); });
  // Polls for up to 2000 rounds of 5 ms, about 10 s, until n events have arrived, and returns what
  // it has. Fewer than n makes the assertion that follows fail instead of hanging.
  auto wait_for = [&](size_t n) {
    std::vector<v2::Event> all;
    for (int i = 0; i < 2000 && all.size() < n; i++) {
      auto more = out.Take();
      all.insert(all.end(), more.begin(), more.end());
      if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return all;
  };
  // 65 is the 64 queued events plus one lost notice.
  auto backlog = wait_for(65);
  ASSERT_EQ(backlog.size(), 65u);
  for (int i = 0; i < 64; i++) EXPECT_EQ(backlog[i].game_id(), i + 1);
  EXPECT_EQ(backlog[64].event_type(), v2::EVENT_TYPE_EVENTS_LOST);
  EXPECT_EQ(backlog[64].events_lost().lost_count(), 10u);

  // Once the backlog and the notice are out, a new broadcast goes straight through.
  reg.Broadcast(Numbered(100));
  auto live = wait_for(1);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].game_id(), 100);

  // The end of the bus: what is queued is still sent, then the sender ends by itself.
  reg.Broadcast(Numbered(101));
  // CloseAll ends the registrations, yet event 101, queued just before, is still sent, and the
  // sender returns by itself so Join does not hang.
  reg.CloseAll();
  sender.Join();
  auto last = out.Take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].game_id(), 101);

  // A watcher arriving after the end is told at once.
  EXPECT_TRUE(reg.Add(std::make_shared<Subscriber>()).done.IsDone());
}

// ---- over the socket ----

class FakeCore : public CoreIface {
 public:
  // Consuming a login action answers with the current state and does not change it.
  Result<v2::AuthState> ConsumeLoginAction(const Context&, const v2::ConsumeLoginActionRequest&) override {
    return State();
  }
  Result<v2::CreateLoginActionResponse> CreateLoginAction(const Context&, const v2::CreateLoginActionRequest&) override {
    return v2::CreateLoginActionResponse();
  }
  // signed_in alone decides the reported state, and through State the email too. Tests set it
  // directly instead of signing in.
  Result<AuthStatus> GetAuthStatus(const Context&) override { return AuthStatus{State(), signed_in.load()}; }
  Result<v2::GetLoginActionResponse> GetLoginAction(const Context&, const v2::GetLoginActionRequest&) override {
    return v2::GetLoginActionResponse();
  }
  // hold_login turns Login into a call that blocks until its context ends. This lets the cancel
  // test see whether the server ends the handler's context.
  Result<v2::AuthState> Login(const Context& ctx, const v2::LoginRequest&) override {
    if (hold_login) {
      // Waits, as a sign-in against a slow backend would, until the call's context ends.
      login_entered = true;
      // login_saw_end is true only if the context ended within the 30 s wait. The test reads it
      // after its client has cancelled.
      login_saw_end = ctx.Done().WaitFor(std::chrono::seconds(30));
      return Fail(Error::New("sign-in abandoned"));
    }
    signed_in = true;
    return State();
  }
  Error Logout(const Context&) override {
    signed_in = false;
    return {};
  }
  // An email only while signed in, so AUTH_CHANGED events and Login replies can be compared byte
  // for byte.
  v2::AuthState State() const {
    v2::AuthState s;
    s.set_logged_in(signed_in.load());
    if (signed_in) s.set_user_email("a@example.com");
    return s;
  }
  std::atomic<bool> signed_in{false};
  std::atomic<bool> hold_login{false}, login_entered{false}, login_saw_end{false};
};

// One game (7) with the save "slot1" on disk, whose history holds entry 90 (snapshot "snap-90").
class FakeMonitoring : public MonitoringIface {
 public:
  // Calls the tests do not exercise answer with empty responses.
  Result<v2::DeleteSaveHistoryItemResponse> DeleteSaveHistoryItem(const Context&,
                                                                  const v2::DeleteSaveHistoryItemRequest&) override {
    return v2::DeleteSaveHistoryItemResponse();
  }
  Result<v2::GetLayoutStateResponse> GetLayoutState(const Context&, const v2::GetLayoutStateRequest&) override {
    return v2::GetLayoutStateResponse();
  }
  Result<v2::MonitoredGame> GetMonitoredGame(const Context&, int64_t) override { return v2::MonitoredGame(); }
  // Game 7 at /games/7 is the only game. It is the folder the destination checks guard and the
  // count GetStatus reports.
  Result<std::vector<v2::MonitoredGame>> ListMonitoredGames(const Context&) override {
    std::vector<v2::MonitoredGame> games(1);
    games[0].set_game_id(7);
    games[0].set_game_name("Seven");
    games[0].set_monitored_location("/games/7");
    return games;
  }
  Result<v2::ListSaveHistoryResponse> ListSaveHistory(const Context&, const v2::ListSaveHistoryRequest& req) override {
    v2::ListSaveHistoryResponse r;
    // Only game 7's slot1 has history. Entry 90's snapshot id and size are what a restore of it
    // carries into the queued request.
    if (req.game_id() == 7 && req.save_id() == "slot1") {
      auto* e = r.add_entries();
      e->set_history_id(90);
      e->set_snapshot_id("snap-90");
      e->set_archive_size_bytes(4321);
    }
    return r;
  }
  Result<v2::MonitorGameResponse> MonitorGame(const Context&, const v2::MonitorGameRequest&) override {
    return v2::MonitorGameResponse();
  }
  Result<v2::MonitoredGame> PauseGame(const Context&, const v2::PauseGameRequest& req) override {
    v2::MonitoredGame g;
    g.set_game_id(req.game_id());
    g.set_monitoring_state(v2::MONITORING_STATE_PAUSED);
    return g;
  }
  Error RefreshCatalog(const Context&, std::optional<int64_t>) override { return {}; }
  Result<v2::RefreshSaveHistoryResponse> RefreshSaveHistory(const Context&, const v2::RefreshSaveHistoryRequest&) override {
    return v2::RefreshSaveHistoryResponse();
  }
  // Gives /cloud/<save>, the destination the restore test expects for save "cloud-only", which
  // SnapshotRequest below refuses.
  Result<std::string> ResolveDestinationForSave(int64_t, const std::string& save_id) override {
    return "/cloud/" + save_id;
  }
  Result<v2::MonitoredGame> ResumeGame(const Context&, const v2::ResumeGameRequest&) override {
    return v2::MonitoredGame();
  }
  Result<snapshot::SnapshotRequest> SnapshotRequest(int64_t game_id, const std::string& save_id) override {
    // Only slot1 and slot2 of game 7 exist. Any other save gets a NOT_FOUND coded error whose text
    // the tests expect word for word. MonitoredLocation is where own-save and other-save restores
    // are sent.
    if (game_id != 7 || (save_id != "slot1" && save_id != "slot2")) {
      return Fail(NewCodedError(v2::ERROR_CODE_NOT_FOUND, Sprintf("save %q not found", save_id)));
    }
    snapshot::SnapshotRequest r;
    r.GameID = game_id;
    r.SaveID = save_id;
    r.MonitoredLocation = "/games/7/" + save_id;
    return r;
  }
  Error StopGame(const Context&, const v2::StopGameRequest&) override { return {}; }
  void WarmCachesForCatalogGame(const catalog::CatalogGame&) override {}
  // Game 30 is in the state document only (its build waits for the catalog).
  Result<std::vector<GuardedPath>> ListGuardedPaths(const Context& ctx) override {
    // guarded_fails makes the folders unknowable. For a custom destination the server then answers
    // FAILED_PRECONDITION with this text inside.
    if (guarded_fails) return Fail(Error::New("read state.json: permission denied"));
    // The base method derives paths from ListMonitoredGames, so game 7 at /games/7 is listed. Then
    // game 30, known only from the stored state, is added.
    auto out = MonitoringIface::ListGuardedPaths(ctx);
    out->push_back({"/stored/30", 30, "Stored"});
    return out;
  }
  std::atomic<bool> guarded_fails{false};
};

// One catalog game (5) with a save location for two platforms, one given by a pattern only, and
// one whose platform is spelled with a capital letter.
class FakeCatalog : public catalog::CatalogIface {
 public:
  // Any id other than 5 is ErrNotFound wrapped once. The tests expect the status message "catalog:
  // game not found" for it.
  Result<catalog::CatalogGame> GetGame(const Context&, int64_t game_id) override {
    if (game_id != 5) return Fail(Errorf("%w", catalog::ErrNotFound));
    catalog::CatalogGame g;
    g.GameID = 5;
    g.GameName = "Hollow";
    g.ReleaseYear = 2017;
    // The first location names one folder for two platforms. GetCatalogGame gives it two roots
    // that share path and layout, with layout id 11.
    catalog::CatalogSaveLocation both;
    both.Path.Dir = "~/.local/share/Hollow";
    both.Platform = {"linux", "windows"};
    both.SaveLayoutID = 11;
    both.SaveLayoutVersion = 2;
    // A location given only by a glob in Dirs. It yields no root in the response.
    catalog::CatalogSaveLocation pattern;
    pattern.Path.Dirs.emplace();
    pattern.Path.Dirs->UnmarshalJSON("\"~/Saves/*\"");
    pattern.Platform = {"linux"};
    // A platform spelled "Linux" with a capital letter is not matched to PLATFORM_LINUX. It yields
    // a root with PLATFORM_UNSPECIFIED.
    catalog::CatalogSaveLocation capital;
    capital.Path.File = "~/hollow.sav";
    capital.Platform = {"Linux"};
    g.SaveLocations = {both, pattern, capital};
    openapi::GameInstallLocation install;
    install.Path = *RawJson::Parse(R"({"dirs":"~/Games/Hollow*"})");
    g.InstallLocations = {install};
    return g;
  }
  // Keeps the arguments so the external-id cases can check how each entry was split. Returns two
  // default games.
  Result<std::vector<catalog::CatalogGame>> ListGames(const Context&, const std::string& name_query,
                                                      const std::vector<catalog::ExternalIDPair>& ids) override {
    last_query = name_query;
    last_ids = ids;
    return std::vector<catalog::CatalogGame>(2);
  }
  // Always a conflict. The mint call maps it to ALREADY_EXISTS with the detail code CONFLICT.
  Result<catalog::MintResult> MintFromDiscovery(const Context&, const catalog::MintFromDiscoveryInput&) override {
    return Fail(Errorf("%w: name taken", restapi::ErrConflict));
  }
  std::string last_query;
  std::vector<catalog::ExternalIDPair> last_ids;
};

// The log lines "rpc: ..." of a call, each as "<level> <message> key=value...".
std::vector<std::string> RpcLines(const CaptureSink& sink) {
  // Flattens captured records into comparable strings, so a case's expected lines are plain text.
  std::vector<std::string> out;
  for (const LogRecord& r : sink.Records()) {
    // Records that do not start with "rpc: " are skipped, so other logging during a call does not
    // disturb the comparison.
    if (!r.message.starts_with("rpc: ")) continue;
    std::string line = std::string(LevelName(r.level)) + " " + r.message;
    for (const Field& f : r.fields) line += " " + f.key + "=" + f.Text();
    out.push_back(std::move(line));
  }
  return out;
}

// Rotation always fails with an uncoded error. This shows such an error returned bare and logged
// at error level with a "failed" line.
class FailingRotator : public LogRotator {
 public:
  std::string Path() override { return "/logs/vn.log"; }
  Result<std::string> Rotate(const std::function<Time()>&) override {
    return Fail(Error::New("rename /logs/vn.log: no space left on device"));
  }
};

// What every call shares: its entry line (before or after the request is checked, as each call
// has it), its status, and an "ok" line only when it succeeds.
TEST(RpcCallTest, StatusAndLogLinesOfEachOutcome) {
  // The fakes are shared by all cases, but each case builds its own Server, so setters such as
  // SetLogRotator stay within one case.
  FakeCore core;
  FakeMonitoring mon;
  FakeCatalog cat;
  FailingRotator rotator;
  struct Case {
    const char* name;
    std::function<grpc::Status(Server&)> call;
    grpc::StatusCode code;
    std::string message;
    std::optional<v2::ErrorCode> detail;  // none: no detail (a bare status, or OK)
    std::vector<std::string> lines;
    bool no_monitoring = false;
  };
  const Case cases[] = {
      {"success with its fields",
       [](Server& s) {
         v2::PauseGameRequest req;
         req.set_game_id(7);
         v2::PauseGameResponse resp;
         // The ServerContext is null and the core is signed out. Calls made directly on Server
         // skip the login check that applies over the socket.
         return s.PauseGame(nullptr, &req, &resp);
       },
       grpc::StatusCode::OK, "", std::nullopt,
       {"info rpc: PauseGame game_id=7", "info rpc: PauseGame ok game_id=7 monitoring_state=MONITORING_STATE_PAUSED"}},
      {"success of a call whose collaborator returns only an error",
       [](Server& s) {
         v2::RefreshCatalogRequest req;
         v2::RefreshCatalogResponse resp;
         // An empty refresh request means every game, and the entry line reads all=true game_id=0.
         // The collaborator returns only an Error, yet the call still logs "ok".
         return s.RefreshCatalog(nullptr, &req, &resp);
       },
       grpc::StatusCode::OK, "", std::nullopt,
       {"info rpc: RefreshCatalog all=true game_id=0", "info rpc: RefreshCatalog ok all=true game_id=0"}},
      {"refused before the entry line",
       [](Server& s) {
         v2::PauseGameRequest req;
         v2::PauseGameResponse resp;
         // Without a game_id, validation refuses the call before any line is logged, so no lines
         // are expected.
         return s.PauseGame(nullptr, &req, &resp);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "game_id is required", v2::ERROR_CODE_INVALID_ARGUMENT, {}},
      {"refused after the entry line",
       [](Server& s) {
         v2::LoginRequest req;
         req.set_password("pw");
         v2::LoginResponse resp;
         // Login logs its entry line, with the email empty here, before it checks the request. So
         // there is exactly one line and no "ok".
         return s.Login(nullptr, &req, &resp);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "email is required", v2::ERROR_CODE_INVALID_ARGUMENT,
       {"info rpc: Login user_email="}},
      {"a collaborator missing",
       [](Server& s) {
         v2::ListMonitoredGamesRequest req;
         v2::ListMonitoredGamesResponse resp;
         // With monitoring null, the call still logs its entry line and answers a bare INTERNAL
         // "monitoring not configured", with no error detail.
         return s.ListMonitoredGames(nullptr, &req, &resp);
       },
       grpc::StatusCode::INTERNAL, "monitoring not configured", std::nullopt, {"info rpc: ListMonitoredGames"}, true},
      {"a service error, mapped",
       [](Server& s) {
         v2::CreateSnapshotRequest req;
         req.set_game_id(7);
         req.set_save_id("nope");
         v2::Operation resp;
         // A save that SnapshotRequest refuses leaves no log line at all, and its coded NOT_FOUND
         // reaches the client with its own text.
         return s.CreateSnapshot(nullptr, &req, &resp);
       },
       grpc::StatusCode::NOT_FOUND, "save \"nope\" not found", v2::ERROR_CODE_NOT_FOUND, {}},
      {"a catalog error, mapped by the call's own rules",
       [](Server& s) {
         v2::GetCatalogGameRequest req;
         req.set_game_id(6);
         v2::GetCatalogGameResponse resp;
         // The catalog's not-found error is mapped by GetCatalogGame's own rules to NOT_FOUND with
         // a detail, after the entry line.
         return s.GetCatalogGame(nullptr, &req, &resp);
       },
       grpc::StatusCode::NOT_FOUND, "catalog: game not found", v2::ERROR_CODE_NOT_FOUND,
       {"info rpc: GetCatalogGame game_id=6"}},
      {"an uncoded error, bare and logged as a failure",
       [&rotator](Server& s) {
         // The rotator is set inside the case because only this case needs it and each case has a
         // fresh Server.
         s.SetLogRotator(&rotator);
         v2::RotateLogsRequest req;
         v2::RotateLogsResponse resp;
         return s.RotateLogs(nullptr, &req, &resp);
       },
       grpc::StatusCode::INTERNAL, "rename /logs/vn.log: no space left on device", std::nullopt,
       {"info rpc: RotateLogs", "error rpc: RotateLogs failed error=rename /logs/vn.log: no space left on device"}},
      {"a debug-level call",
       [](Server& s) {
         v2::GetOperationRequest req;
         req.set_op_id("01J0000000000000000000000X");
         v2::Operation resp;
         // GetOperation logs its entry at debug level, and an unknown id is NOT_FOUND with a
         // detail.
         return s.GetOperation(nullptr, &req, &resp);
       },
       grpc::StatusCode::NOT_FOUND, "operation not found", v2::ERROR_CODE_NOT_FOUND,
       {"debug rpc: GetOperation op_id=01J0000000000000000000000X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The queues hold 4 items. No case here queues anything, since each either fails before
    // queuing or touches no queue.
    Server server(&core, c.no_monitoring ? nullptr : &mon, &cat, Chan<snapshot::SnapshotRequest>(4),
                  Chan<restore::RestoreRequest>(4), Chan<v2::Event>(4));
    // Capture begins after the server is built, so only lines from the call onward are compared.
    ScopedLogCapture capture;
    grpc::Status s = c.call(server);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    auto detail = protocol::ErrorDetailOf(s);
    // Both sides are optional codes, so "no detail" on one side must match "no detail" on the
    // other.
    EXPECT_EQ(detail ? std::optional(detail->code) : std::nullopt, c.detail);
    EXPECT_EQ(RpcLines(capture.sink()), c.lines);
  }
}

// Runs a whole server on a temporary socket, with the event bus and Serve on their own tasks and a
// CLI client dialled in.
class RpcServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh temporary root for each test. The socket path under it is put in VN_IPC_PATH, and
    // Listen and DialVarnel below are given no path.
    char tmpl[] = "/tmp/vn-rpc-svc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VN_IPC_PATH", (root_ + "/run/vn.sock").c_str(), 1);
    // The fixture keeps its own handles to the queues it hands over. snaps_, restores_ and events_
    // then show what the server queued, and let a test fill a queue from outside.
    server_ = std::make_unique<Server>(&core_, &mon_, &cat_, snaps_, restores_, events_);
    server_->SetDraining(draining_);
    server_->SetHomeDir("/home/u");
    // 2 s instead of the default 5 s bounds how long a stop can hold up a test.
    server_->SetStopGrace(std::chrono::milliseconds(2000));
    auto l = ipc::Listen();
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    // ctx_ stops both the bus and serving. producers_ stands for the event producers: RunEventBus
    // waits for it before relaying what is still queued and failing active operations.
    std::tie(ctx_, cancel_) = WithCancel(Background());
    std::tie(producers_, end_producers_) = WithCancel(Background());
    // The bus starts before Serve, which stops only after the bus has ended, so Stop joins them in
    // that order.
    bus_ = Go("rpc-event-bus", [this] { server_->RunEventBus(ctx_, producers_); });
    serve_ = Go("rpc-serve", [this] { server_->Serve(ctx_, *listener_); });
    // The client dials only after Serve has started on the listener.
    auto c = cli::DialVarnel();
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    Stop();
    EXPECT_FALSE(RemoveAll(root_));
  }
  // Each step checks whether it is still to do, so tests that cancel or join themselves still pass
  // cleanly through TearDown.
  void Stop() {
    if (cancel_) cancel_();
    if (end_producers_) end_producers_();
    if (bus_.Joinable()) bus_.Join();
    if (serve_.Joinable()) serve_.Join();
  }

  // With the core signed in and `stream` open: a manual snapshot of game 7's "slot1", and its first event.
  void StartWatchedSnapshot(grpc::ClientReaderInterface<v2::Event>& stream, v2::Operation* op, v2::Event* ev) {
    // Waits for the stream's initial metadata before the snapshot is created, so its QUEUED event
    // is there to read.
    stream.WaitForInitialMetadata();
    v2::CreateSnapshotRequest req;
    req.set_game_id(7);
    req.set_save_id("slot1");
    grpc::ClientContext c;
    ASSERT_TRUE(client_->CreateSnapshot(&c, req, op).ok());
    ASSERT_TRUE(stream.Read(ev));
  }

  FakeCore core_;
  FakeMonitoring mon_;
  FakeCatalog cat_;
  std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(false);
  Chan<snapshot::SnapshotRequest> snaps_{64};
  Chan<restore::RestoreRequest> restores_{4};
  Chan<v2::Event> events_{64};
  std::string root_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ipc::Listener> listener_;
  Context ctx_, producers_;
  CancelFunc cancel_, end_producers_;
  Task bus_, serve_;
  std::unique_ptr<cli::VarnelClient> client_;
};

TEST_F(RpcServiceTest, LoginCheckKeyedOnTheMethod) {
  {
    grpc::ClientContext c;
    v2::Operation op;
    // Signed out, the login check comes before validation. The empty request gets UNAUTHENTICATED,
    // not the "game_id is required" it gets once signed in at the end of this test.
    grpc::Status s = client_->CreateSnapshot(&c, v2::CreateSnapshotRequest(), &op);  // empty and signed out
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(s.error_message(), "authentication required");
    EXPECT_EQ(protocol::ErrorDetailOf(s)->code, v2::ERROR_CODE_AUTH_REQUIRED);
  }
  {
    grpc::ClientContext c;
    v2::LogoutResponse r;
    // Logout also needs a signed-in user.
    EXPECT_EQ(client_->Logout(&c, v2::LogoutRequest(), &r).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  {
    grpc::ClientContext c;
    v2::GetStatusResponse r;
    ASSERT_TRUE(client_->GetStatus(&c, v2::GetStatusRequest(), &r).ok());
    // GetStatus is exempt. is_online reads false while signed out and true in
    // FullQueuesDrainingAndStatus, where the core is signed in.
    EXPECT_FALSE(r.is_online());
    EXPECT_EQ(r.monitored_game_count(), 1);
  }
  {
    // The stream needs no sign-in.
    grpc::ClientContext c;
    auto stream = client_->WatchEvents(&c, v2::WatchEventsRequest());
    stream->WaitForInitialMetadata();
    grpc::ClientContext lc;
    v2::LoginRequest req;
    req.set_email("a@example.com");
    req.set_password("pw");
    v2::LoginResponse lr;
    ASSERT_TRUE(client_->Login(&lc, req, &lr).ok());
    v2::Event ev;
    // A sign-in broadcasts AUTH_CHANGED carrying the same state as the Login reply.
    ASSERT_TRUE(stream->Read(&ev));
    EXPECT_EQ(ev.event_type(), v2::EVENT_TYPE_AUTH_CHANGED);
    EXPECT_EQ(ev.auth_state().SerializeAsString(), lr.auth_state().SerializeAsString());
    // Cancel, then read until the stream ends, so the watcher is gone before the next call.
    c.TryCancel();
    while (stream->Read(&ev)) {
    }
  }
  grpc::ClientContext c;
  v2::Operation op;
  grpc::Status s = client_->CreateSnapshot(&c, v2::CreateSnapshotRequest(), &op);  // signed in now
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "game_id is required");
}

TEST_F(RpcServiceTest, AClientThatCancelsEndsTheCallsContext) {
  // Login will block in FakeCore until the call's context ends.
  core_.hold_login = true;
  grpc::ClientContext c;
  std::thread call([&] {
    v2::LoginRequest req;
    req.set_email("a@example.com");
    req.set_password("pw");
    v2::LoginResponse r;
    client_->Login(&c, req, &r);
  });
  // One 20 s bound covers both waits below.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!core_.login_entered && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_TRUE(core_.login_entered);
  // The client's cancel must end the handler's context. FakeCore's Login then sees Done well
  // within its 30 s wait.
  c.TryCancel();
  // join waits only for the client side. The server's handler may still be running, hence the
  // second wait on login_saw_end.
  call.join();
  while (!core_.login_saw_end && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_TRUE(core_.login_saw_end) << "the handler went on after its client cancelled";
}

TEST_F(RpcServiceTest, SnapshotsJoinAndRestoresAreChecked) {
  core_.signed_in = true;
  v2::CreateSnapshotRequest req;
  req.set_game_id(7);
  req.set_save_id("slot1");
  v2::Operation first, second;
  {
    grpc::ClientContext c;
    ASSERT_TRUE(client_->CreateSnapshot(&c, req, &first).ok());
  }
  {
    grpc::ClientContext c;
    ASSERT_TRUE(client_->CreateSnapshot(&c, req, &second).ok());
  }
  // Operation ids are 26 characters long.
  EXPECT_EQ(first.op_id().size(), 26u);
  EXPECT_EQ(second.op_id(), first.op_id());
  // The second request joined the first operation, so exactly one request was queued.
  ASSERT_EQ(snaps_.Size(), 1u);
  auto queued = *snaps_.TryRecv();
  EXPECT_EQ(queued.OpID, first.op_id());
  // A manual snapshot is queued with the manual trigger and Force set, carrying the operation's
  // id.
  EXPECT_EQ(queued.Trigger, snapshot::TriggerManual);
  EXPECT_TRUE(queued.Force);

  {
    grpc::ClientContext c;
    v2::CreateSnapshotRequest missing = req;
    missing.set_save_id("nope");
    v2::Operation op;
    grpc::Status s = client_->CreateSnapshot(&c, missing, &op);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "save \"nope\" not found");
  }

  // A restore of history entry 90 of game 7's slot1, first to a relative path, which is refused
  // before anything is queued.
  v2::RestoreSnapshotRequest rr;
  rr.set_game_id(7);
  rr.set_save_id("slot1");
  rr.set_history_id(90);
  rr.set_destination_path("relative/slot1");
  {
    grpc::ClientContext c;
    v2::Operation op;
    grpc::Status s = client_->RestoreSnapshot(&c, rr, &op);
    // A refused restore queues nothing.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(restores_.Size(), 0u);
  }
  rr.clear_target();  // restored where the save lives, checked against the entry's snapshot
  {
    grpc::ClientContext c;
    v2::Operation op;
    ASSERT_TRUE(client_->RestoreSnapshot(&c, rr, &op).ok());
    EXPECT_EQ(op.kind(), v2::OPERATION_KIND_RESTORE);
    // A restore reply already carries the DOWNLOADING stage.
    EXPECT_EQ(op.stage(), v2::OPERATION_STAGE_DOWNLOADING);
    auto got = *restores_.TryRecv();
    // With no target, the destination is the save's own MonitoredLocation from SnapshotRequest,
    // and the kind is kOwnSave. The snapshot id and size come from history entry 90.
    EXPECT_EQ(got.DestinationPath, "/games/7/slot1");
    EXPECT_EQ(got.SnapshotID, "snap-90");
    EXPECT_EQ(got.HistorySaveID, "slot1");
    EXPECT_EQ(got.ArchiveSizeBytes, 4321);
    EXPECT_EQ(got.Kind, restore::DestinationKind::kOwnSave);
    EXPECT_EQ(got.OpID, op.op_id());
  }
  // Where the destination comes from decides where a snapshot of several files may go.
  struct KindCase {
    std::function<void(v2::RestoreSnapshotRequest&)> target;
    std::string dest;
    restore::DestinationKind kind;
  };
  // The same save as target gives kOwnSave, another save of the game gives kOtherSave at that
  // save's location, and an explicit path gives kCustom.
  for (const KindCase& k : {
           KindCase{[](auto& r) { r.set_target_save_id("slot1"); }, "/games/7/slot1", restore::DestinationKind::kOwnSave},
           KindCase{[](auto& r) { r.set_target_save_id("slot2"); }, "/games/7/slot2", restore::DestinationKind::kOtherSave},
           KindCase{[](auto& r) { r.set_destination_path("/tmp/out/slot1"); }, "/tmp/out/slot1",
                    restore::DestinationKind::kCustom},
       }) {
    SCOPED_TRACE(k.dest);
    v2::RestoreSnapshotRequest t = rr;
    k.target(t);
    grpc::ClientContext c;
    v2::Operation op;
    ASSERT_TRUE(client_->RestoreSnapshot(&c, t, &op).ok());
    auto got = *restores_.TryRecv();
    EXPECT_EQ(got.DestinationPath, k.dest);
    EXPECT_EQ(got.Kind, k.kind);
  }
  {
    // A custom folder never replaces a game's save folder.
    v2::RestoreSnapshotRequest t = rr;
    // "/games" holds game 7's folder /games/7, so it is refused as "is or contains".
    t.set_destination_path("/games");
    grpc::ClientContext c;
    v2::Operation op;
    grpc::Status s = client_->RestoreSnapshot(&c, t, &op);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(),
              "destination_path \"/games\" is or contains /games/7, which \"Seven\" (game 7) monitors; choose a folder "
              "outside it");
    EXPECT_EQ(restores_.Size(), 0u);
  }
  {
    // A game the engine has not built is kept clear of too; when the service cannot tell which
    // folders games use, a chosen folder is not risked.
    struct GuardCase {
      bool fails;
      std::string dest;
      grpc::StatusCode code;
      std::string want;
    } guard_cases[] = {
        {false, "/stored/30/x", grpc::StatusCode::INVALID_ARGUMENT,
         "destination_path \"/stored/30/x\" is inside /stored/30, which \"Stored\" (game 30) monitors; choose a "
         "folder outside it"},
        {true, "/tmp/out/slot1", grpc::StatusCode::FAILED_PRECONDITION,
         "destination_path \"/tmp/out/slot1\" cannot be checked against the monitored games' folders: read "
         "state.json: permission denied; try again later"},
    };
    // First, a game known only from the stored state (30) refuses a path under its folder. Second,
    // when the guarded paths cannot be read, even /tmp/out/slot1, accepted above, fails with
    // FAILED_PRECONDITION carrying the read error.
    for (const auto& g : guard_cases) {
      SCOPED_TRACE(g.dest);
      mon_.guarded_fails = g.fails;
      v2::RestoreSnapshotRequest t = rr;
      t.set_destination_path(g.dest);
      grpc::ClientContext c;
      v2::Operation op;
      grpc::Status s = client_->RestoreSnapshot(&c, t, &op);
      EXPECT_EQ(s.error_code(), g.code);
      EXPECT_EQ(s.error_message(), g.want);
      EXPECT_EQ(restores_.Size(), 0u);
    }
    // Reset, so the cloud case below sees the normal list.
    mon_.guarded_fails = false;
  }
  {
    // A save known only from the cloud goes where the engine would put it.
    v2::RestoreSnapshotRequest cloud = rr;
    cloud.set_save_id("cloud-only");
    grpc::ClientContext c;
    v2::Operation op;
    ASSERT_TRUE(client_->RestoreSnapshot(&c, cloud, &op).ok());
    // A save that SnapshotRequest does not know goes to the path ResolveDestinationForSave gives.
    EXPECT_EQ(restores_.TryRecv()->DestinationPath, "/cloud/cloud-only");
  }
  {
    grpc::ClientContext c;
    v2::GetOperationRequest g;
    // Ids of automatic captures are not in the registry, so GetOperation reports them as not
    // found.
    g.set_op_id("auto:7:slot1");
    v2::Operation op;
    grpc::Status s = client_->GetOperation(&c, g, &op);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "operation not found");
  }
}

TEST_F(RpcServiceTest, StopFailsActiveOperationsAndEndsWatchers) {
  core_.signed_in = true;
  grpc::ClientContext wc;
  auto stream = client_->WatchEvents(&wc, v2::WatchEventsRequest());
  v2::Operation op;
  v2::Event ev;
  ASSERT_NO_FATAL_FAILURE(StartWatchedSnapshot(*stream, &op, &ev));
  EXPECT_EQ(ev.operation().state(), v2::OPERATION_STATE_QUEUED);

  // Ending both contexts lets the bus relay the queue, fail the still-QUEUED snapshot and end the
  // watchers. The bus is joined before the stream is read.
  cancel_();
  end_producers_();
  bus_.Join();
  // The next event is the failure of the watched snapshot, with the shutdown message.
  ASSERT_TRUE(stream->Read(&ev));
  EXPECT_EQ(ev.operation().op_id(), op.op_id());
  EXPECT_EQ(ev.operation().state(), v2::OPERATION_STATE_FAILED);
  EXPECT_EQ(ev.operation().error().message(), "service shutting down");
  // After the failure the stream ends, and it finishes with an OK status.
  EXPECT_FALSE(stream->Read(&ev));
  grpc::Status fin = stream->Finish();
  EXPECT_TRUE(fin.ok()) << fin.error_code() << " " << fin.error_message();
  // The registry holds the FAILED record too, not only the event.
  EXPECT_EQ(server_->LookupOperation(op.op_id())->state(), v2::OPERATION_STATE_FAILED);
  serve_.Join();
}

TEST_F(RpcServiceTest, AnOutcomeQueuedAsTheStopBeginsStillReachesWatchers) {
  core_.signed_in = true;
  grpc::ClientContext wc;
  auto stream = client_->WatchEvents(&wc, v2::WatchEventsRequest());
  v2::Operation op;
  v2::Event ev;
  ASSERT_NO_FATAL_FAILURE(StartWatchedSnapshot(*stream, &op, &ev));

  // The stop begins while a producer is recording the outcome: registry first, then the queue.
  cancel_();
  v2::Operation done = op;
  done.set_state(v2::OPERATION_STATE_COMPLETED);
  // The registry is updated first, as the event bridge does, and the event is then queued while
  // the bus is already stopping. producers_, still open, keeps the bus waiting for it.
  ASSERT_TRUE(server_->ApplyOperationUpdate(done));
  ASSERT_TRUE(events_.TrySend(OperationUpdatedEvent(done)));
  // Only now may the bus drain. It relays COMPLETED, and FailAll then finds nothing active, so no
  // FAILED event follows.
  end_producers_();
  bus_.Join();
  ASSERT_TRUE(stream->Read(&ev)) << "the recorded outcome never reached the watcher";
  EXPECT_EQ(ev.operation().op_id(), op.op_id());
  EXPECT_EQ(ev.operation().state(), v2::OPERATION_STATE_COMPLETED);
  // No FAILED event follows the COMPLETED one: the stream simply ends.
  EXPECT_FALSE(stream->Read(&ev));
  serve_.Join();
}

TEST_F(RpcServiceTest, CatalogCalls) {
  core_.signed_in = true;
  {
    grpc::ClientContext c;
    v2::GetCatalogGameRequest req;
    req.set_game_id(5);
    v2::GetCatalogGameResponse resp;
    ASSERT_TRUE(client_->GetCatalogGame(&c, req, &resp).ok());
    const auto& roots = resp.game().common_save_roots();
    ASSERT_EQ(roots.size(), 3);  // two platforms of one location, none for the pattern, one unknown platform
    EXPECT_EQ(roots[0].platform(), v2::PLATFORM_LINUX);
    EXPECT_EQ(roots[1].platform(), v2::PLATFORM_WINDOWS);
    // Both platforms of one location share path and layout JSON. The layout id, 11, comes from the
    // catalog location.
    EXPECT_EQ(roots[0].path(), roots[1].path());
    EXPECT_EQ(roots[0].save_layout_json(), roots[1].save_layout_json());
    EXPECT_EQ(roots[1].layout_id(), 11);
    EXPECT_EQ(roots[2].platform(), v2::PLATFORM_UNSPECIFIED);
    // Install locations keep their glob as given.
    EXPECT_EQ(resp.game().install_locations(0).path().dirs(), "~/Games/Hollow*");
    EXPECT_EQ(resp.game().release_year(), 2017);
    // Game 5 has no parent game in the catalog, so the field is left unset.
    EXPECT_FALSE(resp.game().has_parent_game_id());
  }
  {
    grpc::ClientContext c;
    v2::GetCatalogGameRequest req;
    req.set_game_id(6);
    v2::GetCatalogGameResponse resp;
    grpc::Status s = client_->GetCatalogGame(&c, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "catalog: game not found");
  }
  struct IdCase {
    std::string entry;
    bool ok;
    std::string service, id;
  };
  // An entry is split at its first colon, so an entry with two colons keeps the second one in its
  // id. An empty service, an empty id or no colon at all is refused with INVALID_ARGUMENT.
  for (const IdCase& c : {IdCase{"steam:42", true, "steam", "42"}, IdCase{"epic:ns:item", true, "epic", "ns:item"},
                          IdCase{"steam:", false}, IdCase{":42", false}, IdCase{"steam42", false}}) {
    SCOPED_TRACE(c.entry);
    grpc::ClientContext ctx;
    v2::ListCatalogGamesRequest req;
    req.add_external_ids(c.entry);
    v2::ListCatalogGamesResponse resp;
    grpc::Status s = client_->ListCatalogGames(&ctx, req, &resp);
    if (!c.ok) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(s.error_message(), "invalid external_id " + Quote(c.entry) + ": expected <service>:<id>");
      continue;
    }
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(resp.games_size(), 2);
    ASSERT_EQ(cat_.last_ids.size(), 1u);
    EXPECT_EQ(cat_.last_ids[0].ServiceName, c.service);
    EXPECT_EQ(cat_.last_ids[0].ID, c.id);
  }
  {
    grpc::ClientContext c;
    v2::MintCatalogGameFromDiscoveryResponse resp;
    grpc::Status s = client_->MintCatalogGameFromDiscovery(&c, v2::MintCatalogGameFromDiscoveryRequest(), &resp);
    // The catalog's conflict reaches the client as ALREADY_EXISTS with the detail code CONFLICT.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(protocol::ErrorDetailOf(s)->code, v2::ERROR_CODE_CONFLICT);
  }
}

TEST_F(RpcServiceTest, FullQueuesDrainingAndStatus) {
  core_.signed_in = true;
  // Fill the snapshot queue from elsewhere, so the next manual snapshot has no room.
  for (int i = 0; i < 64; i++) ASSERT_TRUE(snaps_.TrySend(snapshot::SnapshotRequest()));
  v2::CreateSnapshotRequest req;
  req.set_game_id(7);
  req.set_save_id("slot1");
  {
    grpc::ClientContext c;
    v2::Operation op;
    // With the 64-slot queue full, CreateSnapshot answers RESOURCE_EXHAUSTED and leaves nothing
    // registered, as the next check shows.
    grpc::Status s = client_->CreateSnapshot(&c, req, &op);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(s.error_message(), "snapshot request queue full");
  }
  // A snapshot that could not be queued is not left active, so a later request will not join it.
  auto active = server_->ListActiveOperations();
  EXPECT_TRUE(active.empty());

  // With room again, a new snapshot registers (the failed one is not joined); status lists the
  // manual operation before the automatic ones.
  snaps_.TryRecv();
  v2::Operation op;
  {
    grpc::ClientContext c;
    ASSERT_TRUE(client_->CreateSnapshot(&c, req, &op).ok());
  }
  v2::Operation auto_op;
  auto_op.set_op_id("auto:7:slot2");
  // The provider returns the same automatic operation twice. GetStatus lists three active
  // operations, the manual one first, so the provider's entries are listed as given.
  server_->SetActiveAutoOpsProvider([auto_op] { return std::vector<v2::Operation>{auto_op, auto_op}; });
  // The shared draining flag is read by the server on each call: GetStatus reports it and new
  // snapshots are refused.
  draining_->store(true);
  {
    grpc::ClientContext c;
    v2::GetStatusResponse r;
    ASSERT_TRUE(client_->GetStatus(&c, v2::GetStatusRequest(), &r).ok());
    // 3 is the one manual operation plus the provider's two entries.
    ASSERT_EQ(r.active_operations_size(), 3);
    EXPECT_EQ(r.active_operations(0).op_id(), op.op_id());
    EXPECT_EQ(r.active_operations(1).op_id(), "auto:7:slot2");
    EXPECT_TRUE(r.is_draining());
    EXPECT_TRUE(r.is_online());
  }
  {
    grpc::ClientContext c;
    v2::Operation o;
    // Draining is checked before validation. An empty request gets "service is shutting down", not
    // "game_id is required".
    grpc::Status s = client_->CreateSnapshot(&c, v2::CreateSnapshotRequest(), &o);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(s.error_message(), "service is shutting down");
  }
}

}  // namespace
}  // namespace vn::rpc
