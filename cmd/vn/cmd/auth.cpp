// The auth group: password and browser sign-in, sign-out and the sign-in state.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "protocol/enums.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::vncli {

namespace v2 = client::v2;

namespace {

// One byte from standard input, unbuffered so that the password read that follows sees the rest.
Result<std::optional<char>> ReadByte() {
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) return std::optional<char>(c);
    if (n == 0) return std::optional<char>();
    if (errno != EINTR) return Fail(Error::Sys("read", "/dev/stdin", errno));
  }
}

// One whitespace-delimited word; the rest of its line is consumed.
Result<std::string> ReadWord() {
  std::string word;
  for (;;) {
    auto c = ReadByte();
    if (!c) return Fail(c.error());
    if (!*c) {
      if (word.empty()) return Fail(Error::New("EOF"));
      return word;
    }
    char ch = **c;
    if (ch == '\n') {
      if (word.empty()) return Fail(Error::New("unexpected newline"));
      return word;
    }
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      if (word.empty()) continue;
      // Skip to the end of the line.
      for (;;) {
        auto rest = ReadByte();
        if (!rest || !*rest || **rest == '\n') return word;
      }
    }
    word.push_back(ch);
  }
}

// A line from the terminal on standard input with echo off; echo comes back on every way out,
// a signal included.
Result<std::string> ReadPassword() {
  struct termios saved {};
  if (::tcgetattr(0, &saved) != 0) return Fail(Error::Sys("tcgetattr", errno));
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  auto restore = [saved] { ::tcsetattr(0, TCSANOW, &saved); };
  SetTerminalRestore(restore, [quiet] { ::tcsetattr(0, TCSANOW, &quiet); });
  if (::tcsetattr(0, TCSAFLUSH, &quiet) != 0) {
    SetTerminalRestore(nullptr);
    return Fail(Error::Sys("tcsetattr", errno));
  }
  std::string line;
  Error err;
  for (;;) {
    auto c = ReadByte();
    if (!c) {
      err = c.error();
      break;
    }
    if (!*c) {
      if (line.empty()) err = Error::New("EOF");
      break;
    }
    if (**c == '\n') break;
    line.push_back(**c);
  }
  // The signal thread no longer restores, then we do: it could otherwise turn echo off again
  // (resuming after a stop) just after we turned it on.
  SetTerminalRestore(nullptr);
  restore();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (err) {
    std::fill(line.begin(), line.end(), '\0');
    return Fail(err);
  }
  return line;
}

Error printAuthSuccess(const v2::AuthState& state) {
  if (app().globals.json) return printProtoJSON(state);
  Out("Logged in as " + Printable(state.user_email()) + "\n");
  return kOk;
}

Error runAuthLoginPassword(Invocation& inv) {
  auto [ctx, cancel] = cmdContext();
  std::string email = inv.String("email");
  if (email.empty()) {
    ErrOut("Email: ");
    auto word = ReadWord();
    if (!word) return newCLIError(1, "failed to read email: %v", word.error());
    email = *word;
  }
  if (!::isatty(0)) return newCLIError(2, std::string("interactive login requires a terminal; use --use-browser"));
  ErrOut("Password: ");
  auto password = ReadPassword();
  ErrOut("\n");
  if (!password) return newCLIError(1, "failed to read password: %v", password.error());
  Log().Debug("auth: password login", {F("email", email)});
  v2::LoginRequest req;
  req.set_email(email);
  req.set_password(*password);
  std::fill(password->begin(), password->end(), '\0');
  v2::LoginResponse resp;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return app().client->Login(c, req, &resp); });
  req.mutable_password()->assign(req.password().size(), '\0');
  if (!st.ok()) {
    Log().Debug("auth: Login RPC failed", {F("error", st.error_message())});
    return wrapErr(st);
  }
  return printAuthSuccess(resp.auth_state());
}

bool IsHttpURL(std::string_view url) {
  std::string lower = ToLowerASCII(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

Error runAuthLoginBrowser(Invocation& inv) {
  auto [ctx, cancel] = cmdContext();
  auto& client = *app().client;
  std::string email = inv.String("email");
  Log().Debug("auth: creating browser login action", {F("email_hint", email)});
  v2::CreateLoginActionRequest req;
  if (!email.empty()) req.set_email(email);
  v2::CreateLoginActionResponse action;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return client.CreateLoginAction(c, req, &action); });
  if (!st.ok()) return wrapErr(st);
  Log().Debug("auth: login action created", {F("action_id", action.action_id()), F("login_url", action.login_url())});
  const std::string& url = action.login_url();
  // Only a web address reaches the terminal: anything else could be an escape sequence or a
  // local program in disguise.
  if (!IsHttpURL(url) || Printable(url) != url) {
    return newCLIError(1, "the service returned an unusable login URL %q", url);
  }
  if (::isatty(1)) {
    Out("\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\\n");
  } else {
    Out(url + "\n");
  }
  ErrOut("Open the URL above in your browser to complete login.\n");
  for (;;) {
    if (RealClock().Sleep(ctx, std::chrono::seconds(2))) {
      ErrOut("\n");
      return newCLIError(1, std::string("timed out waiting for browser login"));
    }
    ErrOut("\rWaiting for browser login...");
    v2::GetLoginActionRequest get;
    get.set_action_id(action.action_id());
    v2::GetLoginActionResponse got;
    st = Invoke(ctx, [&](const Context& c) { return client.GetLoginAction(c, get, &got); });
    if (!st.ok()) {
      ErrOut("\n");
      return wrapErr(st);
    }
    Log().Debug("auth: browser login poll",
                {F("action_id", action.action_id()), F("status", protocol::EnumString(got.status()))});
    if (got.status() == v2::LOGIN_ACTION_STATUS_AUTHED) break;
  }
  ErrOut("\n");
  Log().Debug("auth: consuming login action", {F("action_id", action.action_id())});
  v2::ConsumeLoginActionRequest consume;
  consume.set_action_id(action.action_id());
  v2::ConsumeLoginActionResponse resp;
  st = Invoke(ctx, [&](const Context& c) { return client.ConsumeLoginAction(c, consume, &resp); });
  if (!st.ok()) return wrapErr(st);
  return printAuthSuccess(resp.auth_state());
}

}  // namespace

void addAuthCommands(Command& root) {
  auto auth = NewCommand("auth", "Manage authentication",
                         "Commands for logging in, logging out, and checking authentication status.");
  auto login = NewCommand("login", "Log in to Varnel",
                          "Log in to Varnel using email/password or browser-based authentication.\n\nBy default, "
                          "prompts for email and password (no echo). Use --use-browser to open\na URL in your browser "
                          "and complete the login there.");
  login->options = {{.name = "email", .kind = Option::Kind::kString, .help = "Email address"},
                    {.name = "use-browser", .kind = Option::Kind::kBool, .def = "false",
                     .help = "Open browser to complete login"}};
  login->run = [](Invocation& inv) {
    return inv.Bool("use-browser") ? runAuthLoginBrowser(inv) : runAuthLoginPassword(inv);
  };
  auth->Add(std::move(login));

  auto logout = NewCommand("logout", "Log out of Varnel",
                           "Clears stored authentication tokens. Monitored game configuration is preserved.");
  logout->run = [](Invocation&) -> Error {
    auto [ctx, cancel] = cmdContext();
    Log().Debug("auth: sending Logout RPC");
    v2::LogoutResponse resp;
    grpc::Status st =
        Invoke(ctx, [&](const Context& c) { return app().client->Logout(c, v2::LogoutRequest(), &resp); });
    if (!st.ok()) return wrapErr(st);
    if (app().globals.json) return printJSON({{"status", "logged_out"}});
    Out("Logged out.\n");
    return kOk;
  };
  auth->Add(std::move(logout));

  auto status = NewCommand("status", "Show authentication status",
                           "Displays the current authentication state: whether you are logged in, and as whom.");
  status->run = [](Invocation&) -> Error {
    auto [ctx, cancel] = cmdContext();
    Log().Debug("auth: sending GetAuthStatus RPC");
    v2::GetAuthStatusResponse resp;
    grpc::Status st = Invoke(
        ctx, [&](const Context& c) { return app().client->GetAuthStatus(c, v2::GetAuthStatusRequest(), &resp); });
    if (!st.ok()) return wrapErr(st);
    if (app().globals.json) return printProtoJSON(resp);
    Log().Debug("auth: status result", {F("logged_in", resp.auth_state().logged_in())});
    if (resp.auth_state().logged_in()) {
      Out("Logged in as " + Printable(resp.auth_state().user_email()) + "\n");
    } else {
      Out("Not logged in.\n");
    }
    return kOk;
  };
  auth->Add(std::move(status));
  root.Add(std::move(auth));
}

}  // namespace vn::vncli
