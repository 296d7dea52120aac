/*
 * Table-driven tests for validateMonitorSpec and ClientErrorCode. Helper functions build one side
 * of a spec. CreateLocal starts from a payload that passes, so each case changes only what it
 * tests. The first test checks each case's exact first-violation message, the wrapped value and
 * the client code. The second test checks that codes follow values through %w wrapping and Join,
 * and that table order settles an error carrying several values.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "monitoring/monitoring.h"
#include "monitoring/spec.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::monitoring {
namespace {

// The kind, id and uuid go into the ref unchecked, so cases can hand invalid combinations to the
// validator.
LocationSpec UseLocation(std::string kind, int64_t id, std::string uuid) {
  LocationSpec l;
  l.Variant = "use";
  l.Use = store::LocationRef{std::move(kind), id, std::move(uuid)};
  return l;
}

// Builds a layout use ref from kind, id and version. Version is the field on which the proposal
// and canonical rules differ.
LayoutSpec UseLayout(std::string kind, int64_t id, int version) {
  LayoutSpec l;
  l.Variant = "use";
  l.Use = store::LayoutRef{std::move(kind), id, version};
  return l;
}

// Starts from a payload that passes (a single Dir path and the platform linux) and then applies
// edit. A failing case therefore fails only because of the change it makes.
LocationSpec CreateLocal(std::function<void(LocalLocationSpec&)> edit) {
  LocationSpec l;
  l.Variant = "create_local";
  LocalLocationSpec c;
  c.Path.Dir = "{HOME}/saves";
  c.Platform = {"linux"};
  edit(c);
  l.CreateLocal = c;
  return l;
}

TEST(MonitorSpecTest, FirstViolationIsReported) {
  const std::string p = "monitoring: MonitorSpec invalid: ";
  // A default-constructed Files value. Only its presence matters to the validator, and the
  // files-only case captures it by reference.
  openapi::GameSaveLocationPath_Files files;
  struct Case {
    const char* name;
    MonitorSpec spec;
    std::string want;  // empty: passes
  };
  // Each lambda fills one side of the spec and leaves the other side absent, so the absent side's
  // checks never run.
  auto loc = [](LocationSpec l) { return MonitorSpec{std::move(l), std::nullopt}; };
  auto lay = [](LayoutSpec l) { return MonitorSpec{std::nullopt, std::move(l)}; };
  // Several cases pin the order of the checks. A path with two members and no platform reports the
  // path rule. When both sides are invalid, the location error is reported. "local with uuid"
  // passes with id 0, which shows that the ID is ignored for local refs.
  std::vector<Case> cases = {
      {"no sides", {}, ""},
      {"location without variant", loc(LocationSpec{}), "location.variant must be set when location is non-nil"},
      {"use without ref", loc(LocationSpec{.Variant = "use"}), "location.use is nil"},
      {"local without uuid", loc(UseLocation("local", 7, "")),
       "location.use.uuid must be non-empty for kind \"local\""},
      {"local with uuid", loc(UseLocation("local", 0, "u-1")), ""},
      {"canonical id 0", loc(UseLocation("canonical", 0, "x")), "location.use.id must be positive for kind \"canonical\""},
      {"proposal id -1", loc(UseLocation("proposal", -1, "")), "location.use.id must be positive for kind \"proposal\""},
      {"kind in capitals", loc(UseLocation("Canonical", 3, "")),
       "location.use.kind must be canonical / local / proposal, got \"Canonical\""},
      {"empty kind", loc(UseLocation("", 3, "")), "location.use.kind must be canonical / local / proposal, got \"\""},
      {"create_local without payload", loc(LocationSpec{.Variant = "create_local"}),
       "location.create_local payload is nil"},
      {"file and dir, no platform", loc(CreateLocal([](auto& c) {
         // Setting File beside the default Dir gives two path members, so the shape check fails
         // before the cleared platform list is reached.
         c.Path.File = "";
         c.Platform.clear();
       })),
       "location.create_local.path must set exactly one of file/dir/files/dirs (SLOC001)"},
      {"no path member", loc(CreateLocal([](auto& c) { c.Path.Dir.reset(); })),
       "location.create_local.path must set exactly one of file/dir/files/dirs (SLOC001)"},
      {"files only", loc(CreateLocal([&](auto& c) {
         // Dir is reset first so that Files is the only member. The one-member rule then passes
         // and the unsupported-files check is reached.
         c.Path.Dir.reset();
         c.Path.Files = files;
       })),
       "location.create_local.path.files is not supported by vn-service path expansion yet; use file or dir"},
      {"dirs only", loc(CreateLocal([&](auto& c) {
         c.Path.Dir.reset();
         c.Path.Dirs = openapi::GameSaveLocationPath_Dirs{};
       })),
       "location.create_local.path.dirs is not supported by vn-service path expansion yet; use file or dir"},
      {"no platform", loc(CreateLocal([](auto& c) { c.Platform.clear(); })),
       "location.create_local.platform must be non-empty (SLOC002)"},
      {"platform in capitals", loc(CreateLocal([](auto& c) { c.Platform = {"linux", "Linux"}; })),
       "location.create_local.platform[*] = \"Linux\" invalid; allowed {windows, macos, linux} (SLOC002)"},
      {"negative debounce", loc(CreateLocal([](auto& c) { c.DebounceSeconds = -1; })),
       "location.create_local.debounce_seconds must be >= 0"},
      {"debounce 0", loc(CreateLocal([](auto& c) { c.DebounceSeconds = 0; })), ""},
      {"layout id 0 at index 1", loc(CreateLocal([](auto& c) { c.CompatibleLayoutIDs = {5, 0, -1}; })),
       "location.create_local.compatible_layout_ids[1] = 0 must be > 0 (SLOC003)"},
      {"publish without payload", loc(LocationSpec{.Variant = "publish_local"}), "location.publish_local payload is nil"},
      {"publish without uuid", loc(LocationSpec{.Variant = "publish_local", .PublishLocal = PublishLocalSpec{}}),
       "location.publish_local.local_uuid is empty"},
      {"unknown location variant", loc(LocationSpec{.Variant = "Use"}), "unknown location.variant \"Use\""},
      {"layout without variant", lay(LayoutSpec{}), "layout.variant must be set when layout is non-nil"},
      {"layout use without ref", lay(LayoutSpec{.Variant = "use"}), "layout.use is nil"},
      {"proposal version 3", lay(UseLayout("proposal", 12, 3)),
       "layout.use.version must be 0 for proposal refs (D23 immutability)"},
      {"proposal version 0", lay(UseLayout("proposal", 12, 0)), ""},
      {"proposal id 0", lay(UseLayout("proposal", 0, 0)), "layout.use.id must be positive"},
      {"canonical version 0", lay(UseLayout("canonical", 12, 0)), "layout.use.version must be > 0 for canonical refs"},
      {"canonical id 0", lay(UseLayout("canonical", 0, 1)), "layout.use.id must be positive"},
      {"local layout", lay(UseLayout("local", 1, 1)), "layout.use.kind must be canonical / proposal, got \"local\""},
      {"fork without payload", lay(LayoutSpec{.Variant = "fork"}), "layout.fork payload is nil"},
      {"fork without a name", lay(LayoutSpec{.Variant = "fork", .Fork = ForkSpec{}}), ""},
      {"proposal without payload", lay(LayoutSpec{.Variant = "create_proposal"}),
       "layout.create_proposal payload is nil"},
      {"proposal with empty body", lay(LayoutSpec{.Variant = "create_proposal", .CreateProposal = CreateProposalReq{}}),
       "layout.create_proposal.body is empty"},
      {"unknown layout variant", lay(LayoutSpec{.Variant = "copy"}), "unknown layout.variant \"copy\""},
      {"both sides invalid", MonitorSpec{LocationSpec{}, LayoutSpec{}},
       "location.variant must be set when location is non-nil"},
  };
  // A passing case must return no error. A failing case must match the full text with the prefix,
  // still carry ErrMonitorSpecInvalid, and map to INVALID_ARGUMENT.
  for (const auto& c : cases) {
    Error err = validateMonitorSpec(c.spec);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    // The prefix p shows that "%w: " puts the wrapped value's text first, followed by ": " and the
    // detail.
    EXPECT_EQ(err.Text(), p + c.want) << c.name;
    EXPECT_TRUE(Is(err, ErrMonitorSpecInvalid)) << c.name;
    EXPECT_EQ(ClientErrorCode(err), client::v2::ERROR_CODE_INVALID_ARGUMENT) << c.name;
  }
}

// The values are wrapped in different ways, or not at all, to show that ClientErrorCode still
// finds them.
TEST(MonitorSpecTest, ClientCodesFollowTheValueThroughWrapping) {
  using namespace client::v2;
  struct Case {
    Error err;
    int code;
  };
  // Join of ErrAuthRequired and ErrBusy gives BUSY because the busy row comes before the auth row
  // in the table, whatever their order in the Join. The backend client's offline kind matches no
  // row.
  std::vector<Case> cases = {
      {Errorf("outer: %w", ErrNotFound), ERROR_CODE_NOT_FOUND},
      {ErrNotMonitored, ERROR_CODE_INVALID_ARGUMENT},
      {ErrCatalogGameNotMonitored, ERROR_CODE_NOT_FOUND},
      {Errorf("%w: x", ErrLayoutCacheMiss), ERROR_CODE_NOT_FOUND},
      {ErrPathUnresolved, ERROR_CODE_FAILED_PRECONDITION},
      {ErrLocationRefMismatch, ERROR_CODE_FAILED_PRECONDITION},
      {ErrUnsafeSavePath, ERROR_CODE_INVALID_ARGUMENT},
      {Errorf("%w: concurrent", ErrConflict), ERROR_CODE_CONFLICT},
      {ErrOffline, ERROR_CODE_OFFLINE},
      {ErrBusy, ERROR_CODE_BUSY},
      {Errorf("fetch: %w", restapi::ErrInvalidArgument), ERROR_CODE_INVALID_ARGUMENT},
      {Errorf("fetch: %w", restapi::ErrAuthRequired), ERROR_CODE_AUTH_REQUIRED},
      // The first row that matches decides when one error carries several values.
      {Join({ErrOffline, ErrConflict}), ERROR_CODE_CONFLICT},
      {Join({restapi::ErrAuthRequired, ErrBusy}), ERROR_CODE_BUSY},
      // The backend client's offline kind is the engine's to convert; unconverted it has no code.
      {restapi::ErrOffline, ERROR_CODE_UNSPECIFIED},
      {Error::New("something else"), ERROR_CODE_UNSPECIFIED},
  };
  // These cases have no names, so the error text labels a failing one.
  for (const auto& c : cases) EXPECT_EQ(ClientErrorCode(c.err), c.code) << c.err.Text();
}

}  // namespace
}  // namespace vn::monitoring
