/*
 * Talks to the freedesktop Secret Service over a private session-bus connection, using synchronous
 * D-Bus calls that are each bounded by the connection's timeout. Impl holds stateless helpers.
 * Call wraps every method call and turns a GError into an Error. FindItem picks the login
 * collection or the default alias, unlocks it and searches it by the username and service
 * attributes. HandlePrompt spins a private main context until the desktop prompt completes or the
 * service leaves the bus. Lookup and Store open a plain session before reading or writing a secret
 * and close it on every path after that, while Remove needs no session.
 */
#include "platform/keystore/secret_service.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/task.h"

namespace vn::keystore {

// FindItem returns this same object when a search finds nothing, and Lookup and Remove pass it
// through unchanged.
const Error ErrItemMissing = Error::New("secret service: no such item");

namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceIface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionIface[] = "org.freedesktop.Secret.Collection";
constexpr char kItemIface[] = "org.freedesktop.Secret.Item";
constexpr char kSessionIface[] = "org.freedesktop.Secret.Session";
constexpr char kPromptIface[] = "org.freedesktop.Secret.Prompt";
// Compared against the paths in the service's Collections property, and preferred over the alias
// whenever it is listed there.
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
// Used when the Collections property cannot be read or does not list the login collection; Unlock
// accepts any single object the service reports for it.
constexpr char kDefaultCollection[] = "/org/freedesktop/secrets/aliases/default";
// Sent in every secret struct that SecretValue builds.
constexpr char kContentType[] = "text/plain; charset=utf8";

// Deleter that drops one GVariant reference when the owning VariantPtr is reset or goes out of
// scope.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of err and frees it, after stripping the remote-error prefix that GDBus adds, so
// only the service's message remains; a null err gives a generic error.
Error FromGError(GError* err) {
  if (err == nullptr) return Error::New("unknown D-Bus failure");
  g_dbus_error_strip_remote_error(err);
  Error out = Error::New(err->message);
  g_error_free(err);
  return out;
}

// Cancels `cancellable` when the bound passes before Disarm (or destruction).
class Watchdog {
 public:
  // The task waits up to `bound` on the condition variable; if the wait times out with done_ still
  // false, it cancels the GCancellable so a blocked sync call returns. Example: with a 5000 ms
  // bound and a bus that never answers, the cancel fires after 5 s.
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds bound) : cancellable_(cancellable) {
    task_ = Go("keystore-watchdog", [this, bound] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, bound, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // done_ is set under the lock before notifying, so the wait predicate sees it even if the task
  // has not started waiting yet; the join ensures the task no longer touches this object once
  // destruction finishes.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    task_.Join();
  }

 private:
  // Not owned; it must outlive the destructor's join, because the task may cancel it up to that
  // point.
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Task task_;
};

}  // namespace

// Helpers that take the SecretService only for its connection and timeout; they keep no state of
// their own.
struct SecretService::Impl {
  // Calls `method`; `params` (floating) is consumed.
  static Result<VariantPtr> Call(SecretService* s, const std::string& path, const char* iface, const char* method,
                                 GVariant* params, const char* reply_type) {
    GError* err = nullptr;
    // Blocks for up to timeout_ms_. When a reply type is given, GDBus treats a reply of any other
    // shape as an error, so the g_variant_get formats used by callers always match.
    GVariant* reply = g_dbus_connection_call_sync(
        s->conn_, kBusName, path.c_str(), iface, method, params,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, s->timeout_ms_, nullptr, &err);
    // A null reply means err was set, and FromGError consumes it.
    if (reply == nullptr) return Fail(FromGError(err));
    return VariantPtr(reply);
  }

  static Result<std::string> OpenSession(SecretService* s) {
    // Uses the "plain" algorithm with an empty parameter, so secrets cross the bus unencrypted and
    // the session's output value carries nothing needed.
    auto r = Call(s, kServicePath, kServiceIface, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                  "(vo)");
    if (!r) return Fail(r.error());
    const char* session = nullptr;
    VariantPtr output;
    GVariant* out_raw = nullptr;
    // output only takes ownership of the boxed value so it gets released; session points into the
    // reply and is copied to a string before r is destroyed.
    g_variant_get(r->get(), "(v&o)", &out_raw, &session);
    output.reset(out_raw);
    return std::string(session);
  }

  // The reply and any error are dropped, because the caller's outcome is already decided by the
  // time the session closes.
  static void CloseSession(SecretService* s, const std::string& session) {
    (void)Call(s, session, kSessionIface, "Close", nullptr, nullptr);
  }

  // The login collection when the service lists it, else the default alias.
  static std::string ChooseCollection(SecretService* s) {
    // Any failure of this property read, or a value that is not an object-path array, falls
    // through to the default alias rather than failing.
    auto r = Call(s, kServicePath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", kServiceIface, "Collections"), "(v)");
    if (r) {
      GVariant* value = nullptr;
      g_variant_get(r->get(), "(v)", &value);
      VariantPtr holder(value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE("ao"))) {
        GVariantIter it;
        const char* path = nullptr;
        g_variant_iter_init(&it, value);
        while (g_variant_iter_next(&it, "&o", &path)) {
          if (std::string_view(path) == kLoginCollection) return kLoginCollection;
        }
      }
    }
    return kDefaultCollection;
  }

  // Filled by the signal and name-watch callbacks while HandlePrompt iterates its context; it
  // lives on HandlePrompt's stack, so both subscriptions are removed before it returns.
  struct PromptState {
    bool done = false;
    bool vanished = false;
    bool dismissed = false;
    VariantPtr result;
  };

  // Completed carries (dismissed, result). A signal of any other shape is ignored and the wait
  // continues; result takes ownership of the boxed value.
  static void OnCompleted(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                          gpointer data) {
    auto* state = static_cast<PromptState*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    g_variant_get(params, "(bv)", &dismissed, &result);
    state->dismissed = dismissed;
    state->result.reset(result);
    state->done = true;
  }

  // Runs when the service's bus name has no owner, ending the wait without a result.
  static void OnVanished(GDBusConnection*, const char*, gpointer data) {
    static_cast<PromptState*>(data)->vanished = true;
  }

  // Shows the prompt and waits for the user's answer: no time limit, since the user may take a
  // while, but the wait ends when the service leaves the bus. Returns the prompt's result value.
  static Result<VariantPtr> HandlePrompt(SecretService* s, const std::string& prompt) {
    // A private context is pushed as the thread default, so the subscriptions below dispatch their
    // callbacks only while this thread iterates it.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    PromptState state;
    // Subscribes before calling Prompt so that a Completed signal sent right after the call is not
    // missed; the path filter ignores other prompts.
    guint sub = g_dbus_connection_signal_subscribe(s->conn_, nullptr, kPromptIface, "Completed", prompt.c_str(),
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnCompleted, &state, nullptr);
    // Reports the service vanishing, which ends the loop even though no Completed signal will
    // arrive.
    guint watch = g_bus_watch_name_on_connection(s->conn_, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                 OnVanished, &state, nullptr);
    // Passes an empty window id, then loops only while the call succeeded and neither callback has
    // ended the wait.
    auto r = Call(s, prompt, kPromptIface, "Prompt", g_variant_new("(s)", ""), nullptr);
    while (r && !state.done && !state.vanished) g_main_context_iteration(ctx, TRUE);
    g_bus_unwatch_name(watch);
    g_dbus_connection_signal_unsubscribe(s->conn_, sub);
    // Drains whatever is still queued on the context before it is popped and released.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    if (!r) return Fail(r.error());
    // Reached when the service vanished before Completed arrived.
    if (!state.done) return Fail(Error::New("secret service left the bus while a prompt was open"));
    if (state.dismissed) return Fail(Error::New("prompt dismissed"));
    return std::move(state.result);
  }

  // Succeeds only when the service reports exactly `path` unlocked (any one object for the
  // default alias, which resolves to the real collection).
  static Error Unlock(SecretService* s, const std::string& path) {
    // Asks to unlock just `path`. The reply lists the objects already unlocked, plus a prompt
    // path, where "/" means no prompt is needed.
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", path.c_str());
    auto r = Call(s, kServicePath, kServiceIface, "Unlock", g_variant_new("(ao)", &objects), "(aoo)");
    if (!r) return r.error();
    GVariant* unlocked_raw = nullptr;
    const char* prompt = nullptr;
    g_variant_get(r->get(), "(@ao&o)", &unlocked_raw, &prompt);
    VariantPtr unlocked(unlocked_raw);
    if (std::string_view(prompt) != "/") {
      auto result = HandlePrompt(s, prompt);
      if (!result) return result.error();
      // After a prompt, the Completed result replaces the immediate list when it is an object-path
      // array; otherwise the immediate list is checked.
      if (*result && g_variant_is_of_type(result->get(), G_VARIANT_TYPE("ao"))) {
        unlocked.reset(g_variant_ref(result->get()));
      }
    }
    std::vector<std::string> paths;
    GVariantIter it;
    const char* p = nullptr;
    g_variant_iter_init(&it, unlocked.get());
    while (g_variant_iter_next(&it, "&o", &p)) paths.emplace_back(p);
    // Example: unlocking the login collection passes only when the list is exactly that path. For
    // the default alias any single path passes, while an empty list or two paths fail.
    if (paths.size() != 1 || (path != kDefaultCollection && paths[0] != path)) {
      return Errorf("failed to unlock correct collection '%v'", path);
    }
    return kOk;
  }

  // Both the search in FindItem and the item properties in Store use this map, so stored items are
  // found by the same two attributes; the returned floating value is consumed by the caller.
  static GVariant* Attributes(const std::string& service, const std::string& user) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&b, "{ss}", "username", user.c_str());
    g_variant_builder_add(&b, "{ss}", "service", service.c_str());
    return g_variant_builder_end(&b);
  }

  // Chooses and unlocks the collection and finds the first matching item.
  static Result<std::string> FindItem(SecretService* s, const std::string& service, const std::string& user) {
    // Every lookup or removal unlocks the chosen collection first, which may show a prompt.
    const std::string collection = ChooseCollection(s);
    if (Error err = Unlock(s, collection)) return Fail(err);
    auto r = Call(s, collection, kCollectionIface, "SearchItems", g_variant_new("(@a{ss})", Attributes(service, user)),
                  "(ao)");
    if (!r) return Fail(r.error());
    GVariant* items_raw = nullptr;
    g_variant_get(r->get(), "(@ao)", &items_raw);
    VariantPtr items(items_raw);
    // An empty result becomes ErrItemMissing; when several items match, only the first path is
    // used.
    if (g_variant_n_children(items.get()) == 0) return Fail(ErrItemMissing);
    const char* first = nullptr;
    g_variant_get_child(items.get(), 0, "&o", &first);
    return std::string(first);
  }

  // Builds the (oayays) secret struct: the session path, empty parameters because the session is
  // plain, the raw secret bytes, and the content type.
  static GVariant* SecretValue(const std::string& session, const std::string& secret) {
    GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
    return g_variant_new("(o@ay@ays)", session.c_str(), params, value, kContentType);
  }
};

Result<std::unique_ptr<SecretService>> SecretService::Connect(int call_timeout_ms) {
  GCancellable* cancellable = g_cancellable_new();
  GError* err = nullptr;
  GDBusConnection* conn = nullptr;
  {
    // The watchdog bounds resolving the bus address and connecting with the same timeout. Its
    // scope ends before the cancellable is unreferenced, so the task cannot cancel a freed object.
    Watchdog watchdog(cancellable, std::chrono::milliseconds(call_timeout_ms));
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &err);
    if (address != nullptr) {
      // A new private connection rather than the shared one, so closing it in the destructor
      // affects no other user.
      conn = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, &err);
      g_free(address);
    }
  }
  g_object_unref(cancellable);
  // err is set by whichever of the two steps failed.
  if (conn == nullptr) return Fail(Errorf("connect to session bus: %w", FromGError(err)));
  // Keeps the process running if the bus closes the connection.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return std::unique_ptr<SecretService>(new SecretService(conn, call_timeout_ms));
}

// Closes and releases the private connection opened by Connect.
SecretService::~SecretService() {
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

Result<std::string> SecretService::Lookup(const std::string& service, const std::string& user) {
  // Finding the item comes before opening the session, so a missing item returns with no session
  // to close.
  auto item = Impl::FindItem(this, service, user);
  if (!item) return Fail(item.error());
  auto session = Impl::OpenSession(this);
  if (!session) return Fail(session.error());
  Result<std::string> out = [&]() -> Result<std::string> {
    // Unlocks the item itself as well, which may show its own prompt.
    if (Error err = Impl::Unlock(this, *item)) return Fail(err);
    auto r = Impl::Call(this, *item, kItemIface, "GetSecret", g_variant_new("(o)", session->c_str()), "((oayays))");
    if (!r) return Fail(r.error());
    GVariant* value_raw = nullptr;
    // Only the secret bytes are kept; the session, parameters and content type are skipped by
    // passing null.
    g_variant_get(r->get(), "((o@ay@ays))", nullptr, nullptr, &value_raw, nullptr);
    VariantPtr value(value_raw);
    gsize n = 0;
    const void* bytes = g_variant_get_fixed_array(value.get(), &n, 1);
    return std::string(static_cast<const char*>(bytes), n);
  }();
  // Runs whether the lambda succeeded or failed.
  Impl::CloseSession(this, *session);
  return out;
}

Error SecretService::Store(const std::string& service, const std::string& user, const std::string& secret) {
  auto session = Impl::OpenSession(this);
  if (!session) return session.error();
  Error err = [&]() -> Error {
    const std::string collection = Impl::ChooseCollection(this);
    if (Error e = Impl::Unlock(this, collection)) return e;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const std::string label = Sprintf("Password for '%s' on '%s'", user, service);
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", Impl::Attributes(service, user));
    // The final TRUE asks the service to replace an item with the same attributes instead of
    // adding another one.
    auto r = Impl::Call(this, collection, kCollectionIface, "CreateItem",
                        g_variant_new("(a{sv}@(oayays)b)", &props, Impl::SecretValue(*session, secret), TRUE), "(oo)");
    if (!r) return r.error();
    const char* prompt = nullptr;
    // The created item path is ignored; a prompt other than "/" must complete before Store reports
    // success.
    g_variant_get(r->get(), "(&o&o)", nullptr, &prompt);
    if (std::string_view(prompt) != "/") {
      auto result = Impl::HandlePrompt(this, prompt);
      if (!result) return result.error();
    }
    return kOk;
  }();
  Impl::CloseSession(this, *session);
  return err;
}

Error SecretService::Remove(const std::string& service, const std::string& user) {
  auto item = Impl::FindItem(this, service, user);
  if (!item) return item.error();
  // No session is needed because no secret crosses the bus; only the first matching item is
  // deleted.
  auto r = Impl::Call(this, *item, kItemIface, "Delete", nullptr, "(o)");
  if (!r) return r.error();
  const char* prompt = nullptr;
  g_variant_get(r->get(), "(&o)", &prompt);
  if (std::string_view(prompt) != "/") {
    auto result = Impl::HandlePrompt(this, prompt);
    if (!result) return result.error();
  }
  return kOk;
}

}  // namespace vn::keystore
