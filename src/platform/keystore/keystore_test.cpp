/*
 * Tests the keystore on several fronts: prefix derivation and name scoping, the Base64 and GCM
 * helpers, and the file keystore's files, modes and key rules. It also covers New's fallback when
 * no bus answers, and runs against a real session bus started by KeyringSession. A hung service is
 * mimicked by a connection that owns the secrets name and drops every call. The KeystoreTest
 * fixture makes a fresh temporary folder and points XDG_STATE_HOME inside it, so statedir::Dir()
 * lies under that root. state_ is a separate folder whose prefix is non-empty.
 */
#include "platform/keystore/keystore.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/testutil.h"
#include "platform/keystore/file_keystore.h"
#include "platform/statedir/statedir.h"

extern char** environ;

namespace vn::keystore {
namespace {

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vn-keystore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = dir_ + "/state";
    // Puts the default state folder at dir_/xdg-state/varnel, which PrefixTable checks before
    // relying on it.
    env_.Set("XDG_STATE_HOME", dir_ + "/xdg-state");
  }
  void TearDown() override { EXPECT_FALSE(RemoveAll(dir_)); }
  // Returns 0 when stat fails, so a missing file fails any mode comparison.
  mode_t Mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  std::string dir_;
  std::string state_;
  testutil::ScopedEnv env_;
};

// The default folder in every spelling maps to the empty prefix. Another folder maps to 64 hex
// digits, the same with or without a trailing slash, and checked against sha256sum.
TEST_F(KeystoreTest, PrefixTable) {
  const std::string def = statedir::Dir();
  EXPECT_EQ(def, dir_ + "/xdg-state/varnel");
  EXPECT_EQ(keyPrefix(def), "");
  EXPECT_EQ(keyPrefix(def + "/"), "");
  EXPECT_EQ(keyPrefix(def + "/./x/.."), "");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  EXPECT_EQ(keyPrefix("xdg-state/varnel"), "");  // relative, resolved against the working folder
  ASSERT_EQ(::chdir(cwd), 0);

  const std::string other = keyPrefix("/srv/other/");
  EXPECT_EQ(other.size(), 64u);
  EXPECT_EQ(other, keyPrefix("/srv/other"));
  // sha256("/srv/other")
  auto sum = RunCapture("/bin/sh", {"-c", "printf %s /srv/other | sha256sum"});
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->output.substr(0, 64), other);

  EXPECT_EQ(scopedKey("", "varnel/access-token"), "varnel/access-token");
  EXPECT_EQ(scopedKey(other, "varnel/access-token"), "varnel/" + other + "/access-token");
  EXPECT_EQ(scopedKey(other, "plain"), other + "/plain");
}

TEST_F(KeystoreTest, Base64AndGcm) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  for (const char* s : {"", "f", "fo", "foo", "foob"}) EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
  // Rejected for, in turn, a length not a multiple of 4, a '=' at position 1, and a '!' outside
  // the alphabet.
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z=g="));
  EXPECT_FALSE(Base64Decode("Zm9v!A=="));

  const std::string key(32, 'k');
  auto a = encryptGCM(key, "secret");
  auto b = encryptGCM(key, "secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // random nonce
  EXPECT_EQ(decryptGCM(key, *a).value(), "secret");
  EXPECT_FALSE(decryptGCM(std::string(32, 'x'), *a));

  // Eleven raw bytes cannot even hold the 12-byte nonce; "%%%%" has a valid length but no legal
  // characters, so the Base64 stage fails first.
  auto short_one = decryptGCM(key, Base64Encode(std::string(11, 'n')));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().Text(), "ciphertext too short");
  auto bad64 = decryptGCM(key, "%%%%");
  ASSERT_FALSE(bad64);
  EXPECT_EQ(bad64.error().Text().rfind("base64 decode: ", 0), 0u);
}

// Checks that reading creates nothing, that Set makes the folder 0700 and both files 0600 with no
// temporary file left behind, and that deleting an absent name succeeds.
TEST_F(KeystoreTest, FileKeystoreEndToEnd) {
  FileKeystore ks(state_);
  auto missing = ks.Get("varnel/access-token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrNotFound));
  EXPECT_FALSE(Exists(state_));  // reading makes nothing

  ASSERT_FALSE(ks.Set("varnel/access-token", "tok<&>"));
  ASSERT_FALSE(ks.Set("varnel/refresh-token", "refresh"));
  EXPECT_EQ(ReadFile(state_ + "/keystore.key")->size(), 32u);
  EXPECT_EQ(Mode(state_ + "/keystore.key"), 0600u);
  EXPECT_EQ(Mode(state_ + "/keystore.dat"), 0600u);
  EXPECT_EQ(Mode(state_), 0700u);
  EXPECT_FALSE(Exists(state_ + "/keystore.dat.tmp"));
  EXPECT_EQ(ks.Get("varnel/access-token").value(), "tok<&>");
  const std::string dat = ReadFile(state_ + "/keystore.dat").value();
  // std::map keeps names sorted, so the compact object starts with access-token and refresh-token
  // follows it.
  EXPECT_EQ(dat.rfind(R"({"varnel/access-token":")", 0), 0u);
  EXPECT_NE(dat.find(R"(","varnel/refresh-token":")"), std::string::npos);

  ASSERT_FALSE(ks.Delete("varnel/access-token"));
  ASSERT_FALSE(ks.Delete("never-there"));
  EXPECT_TRUE(ks.Get("varnel/access-token").error().SameAs(ErrNotFound));
  EXPECT_EQ(ks.Get("varnel/refresh-token").value(), "refresh");
}

// Decrypts with Python's AESGCM to confirm the on-disk layout: the first 12 bytes are the nonce
// and the rest is ciphertext followed by tag, with no associated data. The value holds UTF-8
// multibyte characters to check byte-exact round trips.
TEST_F(KeystoreTest, FileKeystoreDecryptsIndependently) {
  auto python = LookPath("python3", ::getenv("PATH") ? ::getenv("PATH") : "");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  auto probe = RunCapture(*python, {"-c", "import cryptography"});
  if (!probe || probe->status != 0) GTEST_SKIP() << "python3-cryptography is not installed";

  FileKeystore ks(state_);
  ASSERT_FALSE(ks.Set("varnel/access-token", "s3cr\xc3\xa9t"));
  const char* script =
      "import base64, json, sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key = open(sys.argv[1], 'rb').read()\n"
      "blob = base64.b64decode(json.load(open(sys.argv[2]))[sys.argv[3]])\n"
      "sys.stdout.write(AESGCM(key).decrypt(blob[:12], blob[12:], None).decode('utf-8'))\n";
  auto out = RunCapture(*python, {"-c", script, state_ + "/keystore.key", state_ + "/keystore.dat",
                                  "varnel/access-token"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 0) << out->output;
  EXPECT_EQ(out->output, "s3cr\xc3\xa9t");
}

// Removing the key makes Get fail without recreating it. A short key written with 0644 is then
// replaced by Set with a fresh 32-byte, 0600 key, and the value stored under the old key no longer
// decrypts.
TEST_F(KeystoreTest, FileKeystoreKeyHandling) {
  FileKeystore ks(state_);
  ASSERT_FALSE(ks.Set("a", "1"));
  const std::string key = ReadFile(state_ + "/keystore.key").value();

  // A read never replaces the key, not even when it is missing.
  ASSERT_EQ(::unlink((state_ + "/keystore.key").c_str()), 0);
  auto got = ks.Get("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("keystore/file: load key: read key file: ", 0), 0u) << got.error().Text();
  EXPECT_FALSE(Exists(state_ + "/keystore.key"));

  // A key of the wrong length is replaced by the next Set; older values no longer decrypt.
  ASSERT_FALSE(AtomicWriteFile(state_ + "/keystore.key", "short", 0644));
  ASSERT_FALSE(ks.Set("b", "2"));
  EXPECT_EQ(ReadFile(state_ + "/keystore.key")->size(), 32u);
  EXPECT_NE(ReadFile(state_ + "/keystore.key").value(), key);
  EXPECT_EQ(Mode(state_ + "/keystore.key"), 0600u);
  EXPECT_EQ(ks.Get("b").value(), "2");
  auto old = ks.Get("a");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text().rfind("keystore/file: decrypt \"a\": decrypt: ", 0), 0u) << old.error().Text();
}

// The bus address names a socket that does not exist, so the Secret Service path fails and New
// falls back to the file store. A non-string value in keystore.dat then makes New fail, while a
// JSON null is accepted.
TEST_F(KeystoreTest, NewFallsBackToFileWithoutBusAndFailsOnBadData) {
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus");
  auto ks = New(state_);
  ASSERT_TRUE(ks) << ks.error().Text();
  EXPECT_FALSE(Exists(state_ + "/keystore.dat"));  // the probe creates nothing
  ASSERT_FALSE((*ks)->Set("varnel/access-token", "t"));
  EXPECT_TRUE(Exists(state_ + "/keystore.key"));
  EXPECT_EQ((*ks)->Get("varnel/access-token").value(), "t");

  ASSERT_FALSE(AtomicWriteFile(state_ + "/keystore.dat", R"({"a":1})"));
  auto bad = New(state_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrKeystoreUnavailable));
  EXPECT_EQ(bad.error().Text().rfind("keystore: no credential store available: os keystore: secret service "
                                     "unavailable: ",
                                     0),
            0u)
      << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("; file keystore: keystore/file: load: parse data file: "), std::string::npos);

  ASSERT_FALSE(AtomicWriteFile(state_ + "/keystore.dat", "null"));
  EXPECT_TRUE(New(state_));
}

// A private session bus with a keyring daemon (dbus-run-session + gnome-keyring-daemon). The
// session lives until the object goes: the script waits on our pipe.
class KeyringSession {
 public:
  static std::optional<std::string> MissingTools() {
    const char* path = ::getenv("PATH");
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "timeout"}) {
      if (!LookPath(tool, path ? path : "")) return std::string(tool) + " is not installed";
    }
    return std::nullopt;
  }

  enum class Mode {
    kUnlocked,   // a login keyring, created and unlocked
    kNoKeyring,  // the daemon runs, but no login keyring exists
    kBareBus,    // only the bus: no keyring daemon at all
  };

  // The script starts the keyring daemon as the mode asks, prints the bus address, then blocks in
  // cat on the stdin pipe. The session therefore lives until the destructor closes the write end.
  explicit KeyringSession(const std::string& home, Mode mode) {
    EXPECT_FALSE(MkdirAll(home + "/run", 0700));
    const std::string start =
        mode == Mode::kUnlocked    ? "printf %s test-password | gnome-keyring-daemon --unlock --components=secrets"
        : mode == Mode::kNoKeyring ? "gnome-keyring-daemon --start --components=secrets"
                                   : "true";
    // If the start command fails the script exits before printing, leaving the address empty.
    const std::string script = start + " >/dev/null 2>&1 || exit 1\necho \"$DBUS_SESSION_BUS_ADDRESS\"\nexec cat >/dev/null\n";
    int in[2], out[2];
    // A failure here or in posix_spawnp leaves pid_ at -1 and the address empty, which tests
    // report as a session that did not start.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 gives the child a new process group led by itself, so kill(-pid_) in the destructor
    // reaches every process still in that group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // HOME and the XDG folders point into the test folder, so keyring files and the runtime socket
    // stay under it.
    std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/share",
                                    "XDG_RUNTIME_DIR=" + home + "/run", "PATH=" + std::string(::getenv("PATH"))};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = "dbus-run-session", dd = "--", sh = "sh", c = "-c";
    char* argv[] = {prog.data(), dd.data(), sh.data(), c.data(), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawnp(&pid_, "dbus-run-session", &fa, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Read the address line, bounded.
    std::string line;
    // Reads until a newline, EOF, a read or poll error, or 30 seconds pass, polling only for the
    // time left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p = {out[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // An empty first line leaves the address empty rather than accepting "".
    if (auto nl = line.find('\n'); nl != std::string::npos && nl > 0) address_ = line.substr(0, nl);
  }

  // Gives the session 100 × 50 ms, five seconds, to exit after its stdin closes, then kills the
  // whole group and reaps the child.
  ~KeyringSession() {
    if (stdin_ >= 0) ::close(stdin_);  // the script's cat ends, and the session with it
    if (pid_ > 0) {
      for (int i = 0; i < 100; i++) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        ::usleep(50000);
      }
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

// Runs secret-tool under timeout with a 20-second limit. A failure to run is returned as status -1
// with the error text as output.
CaptureResult SecretTool(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"20", "secret-tool"};
  full.insert(full.end(), args.begin(), args.end());
  auto timeout = LookPath("timeout", ::getenv("PATH"));
  auto r = RunCapture(*timeout, full);
  return r ? *r : CaptureResult{-1, r.error().Text()};
}

// Uses the default folder, so items carry no prefix and no keystore.dat is written. The stored
// item must have exactly the service and username attributes, with the value replaced in place.
TEST_F(KeystoreTest, RealKeyringStoresScopedItems) {
  if (auto missing = KeyringSession::MissingTools()) GTEST_SKIP() << *missing;
  KeyringSession session(dir_ + "/home", KeyringSession::Mode::kUnlocked);
  ASSERT_FALSE(session.address().empty()) << "keyring session did not start";
  env_.Set("DBUS_SESSION_BUS_ADDRESS", session.address());

  auto ks = New(statedir::Dir());  // the default folder: no prefix
  ASSERT_TRUE(ks) << ks.error().Text();
  auto missing = (*ks)->Get("varnel/access-token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrNotFound));
  ASSERT_FALSE((*ks)->Set("varnel/access-token", "first"));
  ASSERT_FALSE((*ks)->Set("varnel/access-token", "second"));  // replaces
  EXPECT_EQ((*ks)->Get("varnel/access-token").value(), "second");
  EXPECT_FALSE(Exists(statedir::Dir() + "/keystore.dat"));

  CaptureResult found = SecretTool({"search", "--all", "service", "varnel"});
  EXPECT_EQ(found.status, 0) << found.output;
  EXPECT_NE(found.output.find("label = Password for 'varnel/access-token' on 'varnel'\n"), std::string::npos)
      << found.output;
  EXPECT_NE(found.output.find("attribute.username = varnel/access-token\n"), std::string::npos);
  EXPECT_NE(found.output.find("attribute.service = varnel\n"), std::string::npos);
  size_t attributes = 0;
  for (size_t at = found.output.find("attribute."); at != std::string::npos;
       at = found.output.find("attribute.", at + 1)) {
    attributes++;
  }
  // Counts every "attribute." line in the search output; more than two means a second item or
  // extra attributes.
  EXPECT_EQ(attributes, 2u) << found.output;  // one item, exactly two attributes
  EXPECT_EQ(SecretTool({"lookup", "service", "varnel", "username", "varnel/access-token"}).output, "second");

  // Another state folder scopes the item name; the default one does not see it.
  auto other = New(state_);
  ASSERT_TRUE(other);
  ASSERT_FALSE((*other)->Set("varnel/access-token", "scoped"));
  // The other folder's item is stored under the scoped name, while the default store still sees
  // its own value.
  const std::string scoped = "varnel/" + keyPrefix(state_) + "/access-token";
  EXPECT_EQ(SecretTool({"lookup", "service", "varnel", "username", scoped}).output, "scoped");
  EXPECT_EQ((*ks)->Get("varnel/access-token").value(), "second");

  ASSERT_FALSE((*other)->Delete("varnel/access-token"));
  ASSERT_FALSE((*other)->Delete("varnel/access-token"));  // missing counts as success
  EXPECT_TRUE((*other)->Get("varnel/access-token").error().SameAs(ErrNotFound));
}

// The daemon runs but has no login keyring, so the Secret Service path fails and New falls back to
// the file store.
TEST_F(KeystoreTest, KeyringWithoutLoginCollectionFallsBackToFile) {
  if (auto missing = KeyringSession::MissingTools()) GTEST_SKIP() << *missing;
  KeyringSession session(dir_ + "/home", KeyringSession::Mode::kNoKeyring);
  ASSERT_FALSE(session.address().empty()) << "keyring session did not start";
  env_.Set("DBUS_SESSION_BUS_ADDRESS", session.address());

  auto ks = New(state_);
  ASSERT_TRUE(ks) << ks.error().Text();
  ASSERT_FALSE((*ks)->Set("varnel/access-token", "t"));
  EXPECT_TRUE(Exists(state_ + "/keystore.dat"));  // the file keystore answered
}

// Drops every method call addressed to this connection: a keyring that owns its name and never
// answers.
GDBusMessage* SwallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

TEST_F(KeystoreTest, HungKeyringDoesNotBlockStartup) {
  if (auto missing = KeyringSession::MissingTools()) GTEST_SKIP() << *missing;
  KeyringSession session(dir_ + "/home", KeyringSession::Mode::kBareBus);
  ASSERT_FALSE(session.address().empty()) << "bus session did not start";

  GError* err = nullptr;
  // The message-bus flag registers the connection on the bus, so it can then request a well-known
  // name.
  GDBusConnection* hung = g_dbus_connection_new_for_address_sync(
      session.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(hung, nullptr) << (err ? err->message : "");
  g_dbus_connection_add_filter(hung, SwallowCalls, nullptr, nullptr);
  // Requests the secrets service name with no flags; only the presence of a reply is checked, not
  // the result code.
  GVariant* owned = g_dbus_connection_call_sync(hung, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 0u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_NE(owned, nullptr) << (err ? err->message : "");
  g_variant_unref(owned);
  env_.Set("DBUS_SESSION_BUS_ADDRESS", session.address());

  // Every bus call gives up after its bound, and the file keystore takes over.
  auto ks = NewWithBusTimeout(state_, 200);
  ASSERT_TRUE(ks) << ks.error().Text();
  ASSERT_FALSE((*ks)->Set("varnel/access-token", "t"));
  EXPECT_TRUE(Exists(state_ + "/keystore.dat"));

  // Closed before the session ends so the connection does not outlive its bus.
  g_dbus_connection_close_sync(hung, nullptr, nullptr);
  g_object_unref(hung);
}

}  // namespace
}  // namespace vn::keystore
