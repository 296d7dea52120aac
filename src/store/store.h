// The state store: the only reader and writer of "state.json". It loads the document (migrating
// older schemas and recovering from the ".bak" copy when the file cannot be decoded), loads both
// caches, and saves the document atomically after copying the previous file to ".bak".
//
// A damaged cache file never loses the document: Load returns the document with the cache error
// joined in ("store: load layout cache: ..."), and callers log it and go on with the cache as it
// was (empty at start-up).
//
// Lock order: the store lock, then a cache lock (Load), and the store lock, then whatever the
// registered last-check walker takes (Save calls it under the store lock). A caller of Save must
// therefore not hold a lock that the walker takes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/document.h"
#include "store/layout_cache.h"
#include "store/location_cache.h"
#include "store/migrate.h"

namespace vn::store {

// "state.json is corrupt; recovered from backup": the document that comes with it is usable.
extern const Error ErrCorruptState;
// "state.json is corrupt and no backup is available"
extern const Error ErrNoBackup;

using LastCheckTimesWalker = std::function<std::vector<LastCheckedTime>()>;

// What Load gives: a document, an error, or both (a recovered document with ErrCorruptState, or a
// document with a cache failure joined in).
struct LoadResult {
  std::optional<ClientStateDocument> Doc;
  Error Err;
};

class StoreIface {
 public:
  virtual ~StoreIface() = default;
  // The same object for the life of the store.
  virtual store::LayoutCache* LayoutCache() = 0;
  virtual LoadResult Load() = 0;
  virtual store::LocationCache* LocationCache() = 0;
  // Replaces the walker whose list every later Save writes as the last-check times.
  virtual void RegisterLastCheckTimesWalker(LastCheckTimesWalker walker) = 0;
  // Sets the schema version and (with a walker) the last-check times in `doc`, then writes it
  // unless it equals the document last loaded or written.
  virtual Error Save(ClientStateDocument& doc) = 0;
  virtual const std::string& StateDir() const = 0;
};

// Creates the state folder (0700) and the two caches, which are read by the first Load.
// Error: "store: create state dir: %w".
Result<std::shared_ptr<StoreIface>> Open(const std::string& state_dir);

// A fresh document: the current schema, empty lists, no e-mail.
ClientStateDocument FreshDocument();

}  // namespace vn::store
