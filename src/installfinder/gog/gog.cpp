/*
 * Supplies the GOG finder returned by NewFinder. Its Discover ignores the context and succeeds
 * with an empty list, its Name returns "gog", and it keeps the options passed in.
 */
#include "installfinder/gog/gog.h"

namespace vn::gog {

namespace {

class GogFinder : public installfinder::Finder {
 public:
  explicit GogFinder(std::optional<DiscoverOpts> opts) : opts_(std::move(opts)) {}
  Result<std::vector<installfinder::DiscoveredInstall>> Discover(const Context&) override {
    return std::vector<installfinder::DiscoveredInstall>{};
  }
  std::string Name() const override { return "gog"; }

 private:
  std::optional<DiscoverOpts> opts_;
};

}  // namespace

std::unique_ptr<installfinder::Finder> NewFinder(std::optional<DiscoverOpts> opts) {
  return std::make_unique<GogFinder>(std::move(opts));
}

}  // namespace vn::gog
