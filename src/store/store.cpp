#include "store/store.h"

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "store/files.h"

namespace vn::store {

const Error ErrCorruptState = Error::New("state.json is corrupt; recovered from backup");
const Error ErrNoBackup = Error::New("state.json is corrupt and no backup is available");

ClientStateDocument FreshDocument() {
  ClientStateDocument doc;
  doc.SchemaVersion = kCurrentSchemaVersion;
  doc.MonitoredGames.emplace();
  doc.LocalLocations.emplace();
  doc.Cache.LastCheckedTimes.emplace();
  return doc;
}

namespace {

class Store final : public StoreIface {
 public:
  explicit Store(std::string dir)
      : dir_(std::move(dir)),
        layout_cache_(path::Join(dir_, "layout_cache.json")),
        location_cache_(path::Join(dir_, "location_cache.json")) {}

  store::LayoutCache* LayoutCache() override { return &layout_cache_; }
  store::LocationCache* LocationCache() override { return &location_cache_; }
  const std::string& StateDir() const override { return dir_; }

  void RegisterLastCheckTimesWalker(LastCheckTimesWalker walker) override {
    std::lock_guard lock(mu_);
    walker_ = std::move(walker);
  }

  LoadResult Load() override {
    std::lock_guard lock(mu_);
    const std::string state_path = path::Join(dir_, "state.json");
    LoadResult r = loadStateLocked(state_path);
    if (!r.Doc) return r;
    // The caches are read until a read succeeds, not again: later Loads (every writer of the
    // document loads it first) must not drop entries put since and not yet saved.
    if (!layout_cache_loaded_) {
      if (Error err = layout_cache_.load(path::Join(dir_, "layout_cache.json"))) {
        r.Err = Join({r.Err, Errorf("store: load layout cache: %w", err)});
        return r;
      }
      layout_cache_loaded_ = true;
    }
    if (!location_cache_loaded_) {
      if (Error err = location_cache_.load(path::Join(dir_, "location_cache.json"))) {
        r.Err = Join({r.Err, Errorf("store: load location cache: %w", err)});
        return r;
      }
      location_cache_loaded_ = true;
    }
    return r;
  }

  Error Save(ClientStateDocument& doc) override {
    std::lock_guard lock(mu_);
    doc.SchemaVersion = kCurrentSchemaVersion;
    if (walker_) doc.Cache.LastCheckedTimes = walker_();
    if (!doc.Cache.LastCheckedTimes) doc.Cache.LastCheckedTimes.emplace();
    if (last_saved_ && *last_saved_ == doc) return kOk;

    const std::string state_path = path::Join(dir_, "state.json");
    if (Error err = rotateBackup(state_path)) return Errorf("store: rotate backup: %w", err);
    if (Error err = atomicWriteJSON(state_path, MarshalDocument(doc))) {
      return Errorf("store: write state.json: %w", err);
    }
    setLastSavedDoc(doc);
    return kOk;
  }

 private:
  // The remembered copy is the document as read back from its own JSON form, so it never holds
  // tracked saves or anything else the file drops.
  void setLastSavedDoc(const ClientStateDocument& doc) {
    last_saved_.reset();
    auto encoded = MarshalDocument(doc);
    if (!encoded) return;
    auto decoded = UnmarshalDocument(*encoded);
    if (!decoded) return;
    last_saved_ = std::move(*decoded);
  }

  LoadResult loadStateLocked(const std::string& state_path) {
    auto data = ReadFile(state_path);
    if (!data) {
      if (Is(data.error(), ENOENT)) {
        ClientStateDocument fresh = FreshDocument();
        setLastSavedDoc(fresh);
        return {std::move(fresh), kOk};
      }
      // Only a file that cannot be decoded is replaced from the backup: a permission or I/O
      // failure says nothing about the content, and overwriting it would lose newer state.
      return {std::nullopt, Errorf("store: read state.json: %w", data.error())};
    }
    auto loadable = decodeLoadable(*data);
    if (!loadable) return recoverFromBackup(state_path, Errorf("parse state.json: %w", loadable.error()));
    if (Error err = migrateLoadable(&*loadable)) return {std::nullopt, Errorf("store: migrate: %w", err)};
    ClientStateDocument doc = docFromLoadable(std::move(*loadable));
    setLastSavedDoc(doc);
    return {std::move(doc), kOk};
  }

  LoadResult recoverFromBackup(const std::string& state_path, const Error& cause) {
    const std::string backup_path = state_path + ".bak";
    auto data = ReadFile(backup_path);
    if (!data) {
      if (Is(data.error(), ENOENT)) return {std::nullopt, Errorf("%w: no backup: %v", ErrNoBackup, cause)};
      return {std::nullopt, Errorf("store: read backup after corrupt state: %w (original: %v)", data.error(), cause)};
    }
    auto loadable = decodeLoadable(*data);
    if (!loadable) {
      return {std::nullopt, Errorf("store: backup is also corrupt: %w (original state: %v)", loadable.error(), cause)};
    }
    if (Error err = migrateLoadable(&*loadable)) return {std::nullopt, Errorf("store: migrate recovered doc: %w", err)};
    ClientStateDocument doc = docFromLoadable(std::move(*loadable));
    setLastSavedDoc(doc);
    auto encoded = MarshalDocument(doc);
    if (!encoded) {
      return {std::move(doc), Errorf("%w (also failed to marshal recovered doc: %v)", ErrCorruptState, encoded.error())};
    }
    // The backup is not rotated first: it keeps the content the document was recovered from.
    if (Error err = atomicWriteBytes(state_path, *encoded)) {
      return {std::move(doc), Errorf("%w (also failed to restore file: %v)", ErrCorruptState, err)};
    }
    return {std::move(doc), ErrCorruptState};
  }

  std::mutex mu_;
  const std::string dir_;
  std::optional<ClientStateDocument> last_saved_;
  store::LayoutCache layout_cache_;
  store::LocationCache location_cache_;
  bool layout_cache_loaded_ = false;    // guarded by mu_
  bool location_cache_loaded_ = false;  // guarded by mu_
  LastCheckTimesWalker walker_;
};

}  // namespace

Result<std::shared_ptr<StoreIface>> Open(const std::string& state_dir) {
  if (Error err = MkdirAll(state_dir, 0700)) return Fail(Errorf("store: create state dir: %w", err));
  return std::shared_ptr<StoreIface>(std::make_shared<Store>(state_dir));
}

}  // namespace vn::store
