/*
 * Adapts steam::Discover to the installfinder::Finder interface. Each found game becomes a "steam"
 * install with its app id in decimal, kept in the order Discover found them.
 */
#include "base/format.h"
#include "installfinder/steam/steam.h"

namespace vn::steam {

namespace {

class SteamFinder : public installfinder::Finder {
 public:
  SteamFinder(std::optional<DiscoverOpts> opts, Getenv getenv) : opts_(std::move(opts)), getenv_(std::move(getenv)) {}

  Result<std::vector<installfinder::DiscoveredInstall>> Discover(const Context& ctx) override {
    DiscoverResult r = steam::Discover(ctx, opts_, getenv_);
    // When the scan stopped with an error, the games it had already found are dropped and only the
    // error is returned.
    if (r.err) return Fail(r.err);
    std::vector<installfinder::DiscoveredInstall> out;
    out.reserve(r.games.size());
    for (const DiscoveredGame& g : r.games) {
      out.push_back({std::string(installfinder::kPlatformSteam), Sprintf("%d", g.SteamAppID), g.GameDir});
    }
    return out;
  }

  std::string Name() const override { return "steam"; }

 private:
  std::optional<DiscoverOpts> opts_;
  Getenv getenv_;
};

}  // namespace

std::unique_ptr<installfinder::Finder> NewFinder(std::optional<DiscoverOpts> opts, Getenv getenv) {
  return std::make_unique<SteamFinder>(std::move(opts), std::move(getenv));
}

}  // namespace vn::steam
