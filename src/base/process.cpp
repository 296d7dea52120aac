/*
 * Starts other programs. LookPath finds an executable by name over a PATH-style list. SpawnSetup
 * wraps posix_spawn so children start with an empty signal mask, default signal actions, stdin on
 * /dev/null and no descriptors above 2. SpawnDetached starts a child in its own session and
 * returns a ChildProcess whose shared State is filled by two detached threads: Drain collects
 * capped standard error, and Reap waits for the exit and runs callbacks. RunCapture runs a child
 * to completion, reading stdout and stderr from one pipe and killing it when the context is done.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/signals.h"

extern char** environ;

namespace vn {

// LookPath passes this value through %w when no listed folder holds the name.
const Error ErrNotFoundInPath = Error::New("executable file not found in $PATH");

namespace {

// An error wrapping Error::Sys for `errnum` whose own text is `prefix` + ": " + the errno text.
Error SysWithPrefix(const std::string& prefix, std::string_view op, const std::string& path, int errnum) {
  // Sys text reads "op path: reason", and only the part after the last ": " is reused. With prefix
  // P the text becomes "P: reason", while the full system error stays attached as the cause.
  Error sys = Error::Sys(op, path, errnum);
  const std::string& t = sys.Text();
  auto colon = t.rfind(": ");
  std::string msg = colon == std::string::npos ? t : t.substr(colon + 2);
  return Error::Wrap(prefix + ": " + msg, {sys});
}

// 0 when `file` is an executable non-folder, else an errno.
int CheckExecutable(const std::string& file) {
  struct stat st;
  // stat follows links, so a link to an executable passes and a dangling link fails with its
  // errno.
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  // AT_EACCESS checks against the effective user and group. ENOSYS or EPERM from this call is not
  // taken as a refusal, so the mode-bit checks above decide.
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) {
    if (errno != ENOSYS && errno != EPERM) return errno;
  }
  return 0;
}

// A child ended by a signal has no exit code and reports -1, the same value used when no status
// could be collected.
int ExitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

// The pointers refer into program and args, which must stay alive and unchanged while argv is
// used. const_cast only adapts to the char* parameters of the spawn and exec calls.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> Envp(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// A pipe whose ends are close-on-exec and above the standard descriptors, so dup2 onto 0-2 in
// the child always makes a fresh, inheritable descriptor.
bool HighPipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (raw[i] > 2) {
      fds[i] = raw[i];
      continue;
    }
    // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 3 and keeps close-on-exec; the
    // low original is closed afterwards.
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
    // errno is saved before close can change it, so the caller reports the fcntl failure.
    int e = errno;
    ::close(raw[i]);
    if (fds[i] < 0) {
      // Every end opened so far is closed: the already-moved fds[0] if the second end failed, or
      // the untouched raw[1] if the first did.
      if (i == 1) ::close(fds[0]);
      else ::close(raw[1]);
      errno = e;
      return false;
    }
  }
  return true;
}

// Spawn attributes and file actions shared by both ways of starting a child: empty signal mask,
// default dispositions for every catchable signal, stdin on /dev/null, `out_fd` on the descriptors
// in `targets`, and nothing else inherited.
class SpawnSetup {
 public:
  // File actions run in the order added, so the dup2 copies onto 0-2 are made before closefrom and
  // survive it.
  SpawnSetup(bool new_session, int out_fd, std::initializer_list<int> targets, bool stdout_null) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot have their action set, so they are left out of the set to reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_null) posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    for (int t : targets) posix_spawn_file_actions_adddup2(&actions_, out_fd, t);
    // A glibc extension; it closes every descriptor from 3 up in the child, including the original
    // out_fd after it has been copied.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child's pid, or an errno (as a negative number).
  int Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::optional<std::vector<std::string>>& env) {
    auto argv = Argv(program, args);
    std::vector<char*> envp;
    if (env) envp = Envp(*env);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must already be a path such as LookPath
    // returns. With no env given, the child gets this process's environ.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), env ? envp.data() : environ);
    // posix_spawn returns the error number rather than setting errno, and negating it keeps pids
    // and errors apart in one int.
    return rc == 0 ? pid : -rc;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  const std::string n(name);
  // A name with a slash is used as given, relative to the working folder if relative, and only
  // checked.
  if (n.find('/') != std::string::npos) {
    if (int e = CheckExecutable(n)) return Fail(SysWithPrefix(Sprintf("exec: %q", n), "stat", n, e));
    return n;
  }
  if (!n.empty()) {
    size_t start = 0;
    // The <= lets a trailing ':' yield a final empty entry. Each round moves start past the next
    // colon, so "/a::/b" visits "/a", "" and "/b".
    while (start <= path_env.size()) {
      size_t end = path_env.find(':', start);
      if (end == std::string_view::npos) end = path_env.size();
      std::string_view dir = path_env.substr(start, end - start);
      start = end + 1;
      // Empty and relative entries name the current folder; running from there is a planted-binary risk.
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += n;
      if (CheckExecutable(candidate) == 0) return candidate;
    }
  }
  // An empty name comes here without scanning.
  return Fail(Errorf("exec: %q: %w", n, ErrNotFoundInPath));
}

// ---- ChildProcess ----

struct ChildProcess::State {
  pid_t pid = -1;
  // The most bytes stderr_bytes keeps; wait_delay is how long Reap waits for the reader after the
  // exit.
  size_t cap = 0;
  std::chrono::milliseconds wait_delay{0};

  // mu guards stderr_bytes, drained, status and on_exit; cv is signalled when drained or status
  // changes.
  std::mutex mu;
  std::condition_variable cv;
  std::string stderr_bytes;
  bool drained = false;
  // Set only after the reader has finished, so once a status exists stderr_bytes no longer
  // changes.
  std::optional<int> status;
  std::vector<std::function<void(int)>> on_exit;
};

namespace {

// Reads the child's standard error until end of file or until `wake_fd` becomes readable.
void Drain(const std::shared_ptr<ChildProcess::State>& st, int fd, int wake_fd) {
  char buf[8192];
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake byte ends reading at once, even when pipe data is also ready.
    if (p[1].revents != 0) break;
    if (p[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::lock_guard lock(st->mu);
    // Room becomes zero once cap is reached, so later bytes are read and dropped, and the child
    // never blocks on a full pipe.
    size_t room = st->cap - std::min(st->cap, st->stderr_bytes.size());
    st->stderr_bytes.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fd);
  ::close(wake_fd);
  std::lock_guard lock(st->mu);
  // drained is set only after both descriptors are closed, so Reap may then close the wake pipe's
  // write end.
  st->drained = true;
  st->cv.notify_all();
}

void Reap(const std::shared_ptr<ChildProcess::State>& st, int wake_w) {
  int wstatus = 0;
  int code = -1;
  for (;;) {
    // If another waitpid already collected this child, the call fails and code stays -1.
    pid_t r = ::waitpid(st->pid, &wstatus, 0);
    if (r == st->pid) {
      code = ExitStatus(wstatus);
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    break;  // no status available (someone else reaped it): -1
  }
  std::vector<std::function<void(int)>> callbacks;
  {
    std::unique_lock lock(st->mu);
    // Let the reader take what the child wrote last; a grandchild holding the pipe open must
    // not hold back the exit forever.
    if (!st->cv.wait_for(lock, st->wait_delay, [&] { return st->drained; })) {
      char one = 1;
      while (::write(wake_w, &one, 1) < 0 && errno == EINTR) {
      }
      st->cv.wait(lock, [&] { return st->drained; });
    }
    // status and callbacks change together under the lock, so OnExit either queues its callback
    // before this point or sees the status; no callback is lost or run twice.
    st->status = code;
    callbacks.swap(st->on_exit);
    st->cv.notify_all();
  }
  ::close(wake_w);
  // Callbacks run on this detached thread without the lock, so they may call ChildProcess methods.
  for (auto& fn : callbacks) fn(code);
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The waiter and reader threads own the state too, so nothing here has to stop them.
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::Pid() const { return state_->pid; }

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Gives the status if it arrived within timeout, otherwise an empty optional.
  state_->cv.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
  return state_->status;
}

int ChildProcess::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->status.has_value(); });
  return *state_->status;
}

std::optional<int> ChildProcess::Exited() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

void ChildProcess::OnExit(std::function<void(int)> fn) const {
  std::unique_lock lock(state_->mu);
  // A queued fn runs later on the reaper thread. If the child has already exited, fn runs now on
  // the caller's thread, after the lock is released.
  if (!state_->status) {
    state_->on_exit.push_back(std::move(fn));
    return;
  }
  int code = *state_->status;
  lock.unlock();
  fn(code);
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(state_->mu);
  // A copy taken under the lock; it may still grow until the child has exited.
  return state_->stderr_bytes;
}

Result<ChildProcess> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                   const std::optional<std::vector<std::string>>& env,
                                   const SpawnOptions& options) {
  int err_pipe[2];
  if (!HighPipe(err_pipe)) return Fail(Error::Sys("pipe", errno));
  int wake[2];
  if (!HighPipe(wake)) {
    int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return Fail(Error::Sys("pipe", e));
  }
  int pid;
  {
    // A new session keeps the child out of this process's group and terminal; its stdout goes to
    // /dev/null and stderr to the pipe.
    SpawnSetup setup(/*new_session=*/true, err_pipe[1], {2}, /*stdout_null=*/true);
    pid = setup.Spawn(program, args, env);
  }
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    ::close(wake[0]);
    ::close(wake[1]);
    return Fail(Error::Sys("spawn", program, -pid));
  }
  auto st = std::make_shared<ChildProcess::State>();
  st->pid = pid;
  st->cap = options.stderr_cap;
  st->wait_delay = options.wait_delay;
  // Each thread holds its own reference to st, so the state outlives the returned handle while the
  // threads run.
  detail::StartThreadWithSignalsBlocked([st, fd = err_pipe[0], w = wake[0]] { Drain(st, fd, w); }).detach();
  detail::StartThreadWithSignalsBlocked([st, w = wake[1]] { Reap(st, w); }).detach();
  return ChildProcess(std::move(st));
}

Result<CaptureResult> RunCapture(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& env) {
  return RunCapture(Background(), program, args, env);
}

Result<CaptureResult> RunCapture(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& env) {
  // A context that is already done fails before anything is started.
  if (Error e = ctx.Err()) return Fail(Errorf("run %s: %w", program, e));
  int out_pipe[2];
  if (!HighPipe(out_pipe)) return Fail(Error::Sys("pipe", errno));
  int pid;
  {
    // Stdout and stderr share one pipe, so output holds both in the order the child wrote them.
    SpawnSetup setup(/*new_session=*/false, out_pipe[1], {1, 2}, /*stdout_null=*/false);
    pid = setup.Spawn(program, args, env);
  }
  ::close(out_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    return Fail(Error::Sys("spawn", program, -pid));
  }
  CaptureResult result;
  Error read_err;
  bool gave_up = false;
  // With no fd, poll is given a count of 1 and the done slot is never read.
  int done_fd = ctx.CanBeDone() ? ctx.Fd() : -1;
  char buf[8192];
  for (;;) {
    struct pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {done_fd, POLLIN, 0}};
    int rc = ::poll(p, done_fd >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      read_err = Error::Sys("poll output", errno);
      break;
    }
    if (done_fd >= 0 && p[1].revents != 0) {
      // The caller gave up: the child (a hung systemctl, say) must not outlive the call.
      ::kill(pid, SIGKILL);
      gave_up = true;
      break;
    }
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      read_err = Error::Sys("read output", errno);
      break;
    }
    // End of file comes only when every holder of the write end has closed it, which can be after
    // the child's own exit.
    if (n == 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  int wstatus = 0;
  pid_t r;
  // Waiting here even after a read error or SIGKILL keeps the child from staying a zombie.
  while ((r = ::waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  // Output read before the cancellation is dropped, and the context's error is wrapped.
  if (gave_up) return Fail(Errorf("run %s: %w", program, ctx.Err()));
  if (read_err) return Fail(read_err);
  result.status = r == pid ? ExitStatus(wstatus) : -1;
  return result;
}

Error ExecReplace(const std::string& program, const std::vector<std::string>& args) {
  auto argv = Argv(program, args);
  // Our programs block SIGINT/SIGTERM and ignore SIGPIPE; the new program must start clean, since
  // exec keeps both the mask and ignored dispositions.
  sigset_t none, old_mask;
  sigemptyset(&none);
  // pthread_sigmask changes only this thread's mask, which is the one exec carries into the new
  // program.
  pthread_sigmask(SIG_SETMASK, &none, &old_mask);
  struct sigaction old_pipe;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // SIG_DFL is set explicitly because an ignored signal stays ignored across exec; the old action
  // is saved to put back.
  sigaction(SIGPIPE, &dfl, &old_pipe);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure. errno is saved before the restoring calls, and the process
  // continues with its old mask and SIGPIPE action.
  int e = errno;
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return Error::Sys("exec", program, e);
}

}  // namespace vn
