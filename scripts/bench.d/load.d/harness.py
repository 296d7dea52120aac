"""What the load scenarios share: a throw-away home with the real vn-service, vn and vn-fake-backend
in it (loopback only), save folders the scenarios change, and the service's own log followed line
by line, each record stamped with the moment it appeared (the log's times are whole seconds).

Every process started here is ended by its pid when the scenario ends, however it ends."""
import atexit
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("BUILD_DIR") or os.path.join(ROOT, "build"))
VN = os.path.join(BUILD_DIR, "cmd/vn/vn")
SERVICE = os.path.join(BUILD_DIR, "cmd/vn-service/vn-service")
BACKEND = os.path.join(BUILD_DIR, "tests/fakebackend/vn-fake-backend")

# Log messages the figures come from.
REQUESTED = "monitoring: driver: snapshot request sent"
DROPPED = "monitoring: driver: snapshot request channel full; dropped"
BUILDING = "snapshot: building"
BUILT = "snapshot built"
ABORTED = "snapshot aborted (files changed); scheduling self-heal re-enqueue"
UP_TO_DATE = "snapshot already up to date; skipping upload"
UPLOADED = "upload: succeeded"
READY = "vn-service ready"


def now():
    return time.monotonic()


def fail(name, text):
    """Breakage (not a figure): the scenario cannot go on."""
    sys.exit(f"bench load/{name}: {text}")


def fmt(seconds, width=6):
    return f"{seconds:{width}.1f}" if seconds is not None else f"{'-':>{width}}"


class LogFollower(threading.Thread):
    """Reads the service's JSON-lines log as it grows (and from the start again when the file is
    replaced), keeping (moment, record) pairs."""

    def __init__(self, path):
        super().__init__(name="log-follower", daemon=True)
        self.path = path
        self.lock = threading.Lock()
        self.records = []
        self.stopping = False

    def run(self):
        f, inode, buf = None, None, ""
        while not self.stopping:
            try:
                st = os.stat(self.path)
                if f is None or st.st_ino != inode or st.st_size < f.tell():
                    if f:
                        f.close()
                    f, inode, buf = open(self.path, encoding="utf-8", errors="replace"), st.st_ino, ""
            except FileNotFoundError:
                time.sleep(0.01)
                continue
            chunk = f.read()
            if not chunk:
                time.sleep(0.01)
                continue
            at = now()
            buf += chunk
            *lines, buf = buf.split("\n")
            parsed = []
            for line in lines:
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if isinstance(rec, dict):
                    parsed.append((at, rec))
            with self.lock:
                self.records.extend(parsed)

    def find(self, message, game=None, since=None, until=None):
        """(moment, record) of every line with `message` (for `game`), in order."""
        with self.lock:
            recs = list(self.records)
        return [(t, r) for t, r in recs
                if r.get("message") == message and (game is None or r.get("game_id") == game)
                and (since is None or t >= since) and (until is None or t <= until)]

    def first(self, message, game=None, since=None):
        got = self.find(message, game, since)
        return got[0][0] if got else None


class Home:
    """A temporary home for the programs, with a backend and (once started) a service."""

    def __init__(self, name, smoke):
        self.name, self.smoke = name, smoke
        for b in (VN, SERVICE, BACKEND):
            if not os.access(b, os.X_OK):
                print(f"bench load/{name}: {b} is missing (build first)", file=sys.stderr)
                sys.exit(2)
        self.work = tempfile.mkdtemp(prefix=f"vn-bench-load-{name}-")
        self.children = []  # Popen objects, ended in reverse order
        self.service = None  # Popen of the service or of the tool it runs under
        self.service_pid = None
        atexit.register(self.cleanup)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, lambda *_: sys.exit(130))
        w = self.work
        os.mkdir(os.path.join(w, "run"), 0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VN_", "OTEL_"))}
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(k, None)
        env.update(HOME=w, XDG_RUNTIME_DIR=f"{w}/run", XDG_STATE_HOME=f"{w}/state", XDG_CONFIG_HOME=f"{w}/config",
                   XDG_CACHE_HOME=f"{w}/cache", XDG_DATA_HOME=f"{w}/data", TMPDIR=w, LANG="C.UTF-8")
        self.env = env
        self.saves = f"{w}/data/bench"
        self.socket = f"{w}/run/varnel/vn.sock"
        self.log = LogFollower(f"{w}/state/varnel/logs/vn-service.log")
        self.log.start()
        self.url = None
        self.debounce = {}

    # -- set-up -------------------------------------------------------------------------------

    def folder(self, game):
        return os.path.join(self.saves, f"game{game}")

    def start_backend(self, games):
        """`games`: {game id: debounce seconds}; each game's one save is its whole folder."""
        catalog = []
        for game, debounce in sorted(games.items()):
            self.debounce[game] = debounce
            os.makedirs(self.folder(game), exist_ok=True)
            catalog.append({
                "id": game, "name": f"Load Game {game}", "description": None, "developer": None,
                "publisher": None, "deprecated": False, "debounce_seconds": debounce, "genres": [], "tags": [],
                "platforms": ["linux"], "images": [], "external_services": [], "alternate_names": [], "links": [],
                "versions": [], "install_locations": [],
                "save_locations": [{
                    "location_id": 5000 + game, "path": {"dir": f"{{LOCALAPPDATA}}/bench/game{game}"},
                    "platform": ["linux"], "save_layout": {"discover": "singleton", "payload": ["subtree"]},
                    "save_layout_id": 6000 + game, "save_layout_name": "whole folder", "save_layout_version": 1}],
            })
        path = f"{self.work}/catalog.json"
        with open(path, "w") as f:
            json.dump(catalog, f)
        p = self.spawn([BACKEND, "--catalog", path], stdout=subprocess.PIPE, stderr=open(f"{self.work}/backend.err", "w"))
        self.url = p.stdout.readline().decode().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            fail(self.name, "vn-fake-backend did not start")
        self.env["VN_API_URL"] = self.url

    def spawn(self, argv, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=self.env, **kw)
        self.children.append(p)
        return p

    def start_service(self, under=(), ready_within=120):
        """Starts vn-service (under `under`, a tool that runs it as its one child); returns the moment
        it was started. Waits for "vn-service ready" when ready_within is set."""
        started = now()
        err = open(f"{self.work}/service.err", "a")
        self.service = self.spawn(list(under) + [SERVICE], stdout=subprocess.DEVNULL, stderr=err)
        self.service_pid = self.service.pid
        if under:
            # The tool's child that runs the service (a tool may start and end others first).
            found = wait_for(lambda: self._service_child_of(self.service.pid), 30, step=0.01)
            if not found:
                fail(self.name, f"{under[0]} did not start vn-service (see {self.work}/service.err)")
            self.service_pid = found
        if ready_within and not wait_for(lambda: self.log.first(READY, since=started), ready_within):
            fail(self.name, "vn-service did not become ready")
        return started

    @staticmethod
    def _service_child_of(pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            return None
        for k in kids:
            try:
                if os.readlink(f"/proc/{k}/exe") == os.path.realpath(SERVICE):
                    return k
            except OSError:
                pass
        return None

    def service_alive(self):
        if self.service_pid is None:
            return False
        if self.service.poll() is not None and self.service_pid == self.service.pid:
            return False
        try:
            os.kill(self.service_pid, 0)
        except ProcessLookupError:
            return False
        # A zombie under a tool that has not reaped it yet has ended too.
        try:
            with open(f"/proc/{self.service_pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def stop_service(self, within=60):
        """SIGTERM, then SIGKILL after `within` seconds; waits for the end."""
        if not self.service_alive():
            return
        os.kill(self.service_pid, signal.SIGTERM)
        if not wait_for(lambda: not self.service_alive(), within):
            os.kill(self.service_pid, signal.SIGKILL)
        try:
            self.service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.service.kill()
            self.service.wait()
        self.service_pid = None

    def sign_in(self):
        r = subprocess.run([sys.executable, os.path.join(ROOT, "scripts/demo.d/answer-prompt"), "Password:",
                            "correct horse", VN, "auth", "login", "--email", "player@example.com"],
                           env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if r.returncode != 0:
            fail(self.name, f"sign-in failed: {r.stdout.decode()}{r.stderr.decode()}")

    def add_games(self, games):
        for g in games:
            r = self.vn("add-game", str(g), timeout=300)
            if r.returncode != 0:
                fail(self.name, f"add-game {g} failed: {r.stdout}{r.stderr}")

    def vn(self, *args, timeout=300):
        env = dict(self.env, VN_LOG_LEVEL="warn")
        return subprocess.run([VN, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)

    def wait_uploaded(self, games, since, within):
        """Waits until every game in `games` has an upload after `since`; the games still without one."""
        wait_for(lambda: all(self.log.first(UPLOADED, g, since) for g in games), within)
        return [g for g in games if not self.log.first(UPLOADED, g, since)]

    # -- the backend's controls -----------------------------------------------------------------

    def control(self, method, path, body=None):
        argv = ["curl", "-sS", "--fail", "-X", method, self.url + path]
        if body is not None:
            argv += ["-H", "content-type: application/json", "--data-binary", json.dumps(body)]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            fail(self.name, f"backend control {method} {path} failed: {r.stderr.strip()}")
        return r.stdout

    # -- changes ------------------------------------------------------------------------------

    def write(self, game, name, size=64):
        """Writes a file of fresh content into the game's save; returns the moment it was written."""
        path = os.path.join(self.folder(game), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return now()

    # -- figures ------------------------------------------------------------------------------

    def follow(self, game, changed):
        """What became of the change of `game` made at `changed`: seconds from it to its request, to
        the first build after that request, and to the upload of content built after it (None: not
        seen), and whether its request was dropped."""
        log = self.log
        req = log.first(REQUESTED, game, changed)
        dropped = bool(log.find(DROPPED, game, since=changed))
        build = log.first(BUILDING, game, req) if req is not None else None
        # Builds of this save that started after the change, paired with what they made.
        starts = [t for t, _ in log.find(BUILDING, game)]
        ids = set()
        captured_at = None
        for kind in (BUILT, UP_TO_DATE):
            for t, r in log.find(kind, game, since=changed):
                began = max([s for s in starts if s <= t], default=None)
                if began is None or began < changed:
                    continue
                if kind == BUILT:
                    ids.add(r.get("snapshot_id"))
                elif captured_at is None or t < captured_at:
                    captured_at = t  # the same content was stored before
        for t, r in log.find(UPLOADED, game, since=changed):
            if r.get("snapshot_id") in ids:
                captured_at = t if captured_at is None else min(captured_at, t)
                break
        rel = lambda t: None if t is None else t - changed
        return {"request": rel(req), "build": rel(build), "request_to_build": None if build is None else build - req,
                "upload": rel(captured_at), "dropped": dropped}

    # -- the end ------------------------------------------------------------------------------

    def cleanup(self):
        self.log.stopping = True
        if self.service_pid and self.service_alive():
            try:
                os.kill(self.service_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if os.environ.get("KEEP"):
            print(f"bench load/{self.name}: kept {self.work}", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def wait_for(pred, within, step=0.05):
    """Polls `pred` until it gives something true or `within` seconds pass; its last answer."""
    deadline = now() + within
    while True:
        got = pred()
        if got or now() >= deadline:
            return got
        time.sleep(step)


def sleep_until(moment):
    left = moment - now()
    if left > 0:
        time.sleep(left)


def timed(fn):
    """(seconds fn took, its result)."""
    t0 = now()
    r = fn()
    return now() - t0, r


def grpc_curl(home, method, timeout=300):
    """curl as a gRPC client on the service's socket: one empty request message; True when answered."""
    r = subprocess.run(["curl", "-sS", "--fail", "--http2-prior-knowledge", "--unix-socket", home.socket,
                        "-m", str(timeout), "-H", "content-type: application/grpc", "-H", "te: trailers",
                        "--data-binary", "@-", f"http://localhost/vn.client.v2.Varnel/{method}"],
                       input=b"\0\0\0\0\0", capture_output=True, timeout=timeout + 10)
    return r.returncode == 0 and len(r.stdout) > 5


def status_pair(home, timeout=300):
    """`vn service status` and curl's GetStatus started at the same moment: their seconds (None: no answer)."""
    out = {}

    def ours():
        try:
            t, r = timed(lambda: home.vn("service", "status", timeout=timeout))
            out["vn"] = t if r.returncode == 0 else None
        except subprocess.TimeoutExpired:
            out["vn"] = None

    def tool():
        try:
            t, ok = timed(lambda: grpc_curl(home, "GetStatus", timeout))
            out["curl"] = t if ok else None
        except subprocess.TimeoutExpired:
            out["curl"] = None

    threads = [threading.Thread(target=ours), threading.Thread(target=tool)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return out.get("vn"), out.get("curl")


def tool_floor(home, game):
    """The standard tools doing a snapshot's work on the game's save folder: `tar | lz4 -1` into a
    PUT by curl to the fake backend's object store (refused at the end for want of a signature,
    after the whole body was read) and `b3sum` of every file. Seconds, or None without the tools."""
    if not all(shutil.which(t) for t in ("tar", "lz4", "b3sum", "curl")):
        return None
    folder = home.folder(game)
    t0 = now()
    subprocess.run(f"tar -cf - -C '{folder}' . | lz4 -1 -q | curl -s -o /dev/null -X PUT --data-binary @- "
                   f"'{home.url}objects/bench-floor'", shell=True, check=False)
    subprocess.run(f"cd '{folder}' && find . -type f -print0 | xargs -0 -r b3sum > /dev/null", shell=True, check=False)
    return now() - t0


def rng(seed):
    return random.Random(seed)
