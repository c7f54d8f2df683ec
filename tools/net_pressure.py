#!/usr/bin/env python3
"""Puts a daemon's web panel under pressure and reports what it holds.

Starts the stand-in tunnel node and cloud and a daemon with 1024 descriptors (ulimit -n;
KV_PRESSURE_ULIMIT sets another number; the panel's service tunnel comes up on the node), then,
while the owner's GET /api/me is timed every quarter second and a normal browser keeps signing
in and using the console:
  - 512 unauthenticated connections each send fifteen header fields of 65 KB, and single fields
    too large for one field;
  - thousands of idle, slow-header and slow-body connections from other loopback addresses, the
    slow bodies aimed at the file editor's save, which takes 16 MiB;
  - a signed-in account without server rights signs in 17 times and starts four slow support
    uploads from each session;
  - 16 MB of "[" to the file editor's save, and sixteen 1 MB bodies to the power route from the
    guest the demo server is shared with;
  - visitors through the tunnel guess passwords and ask for the host's file browser;
  - floods the console while stalled console sockets never read;
  - ends the daemon with SIGTERM.
It prints the daemon's threads, resident memory and descriptors along the way, and the slowest
answer the owner got in each phase.

  tools/net_pressure.py BUILD_DIR [--quick]

BUILD_DIR holds src/cli/kestrova, tools/devcloud, tools/devnode and the stand-in game server (a
build with tests). Everything runs on 127.0.0.1 in a temporary folder that is removed at the end.
"""
import base64
import json
import os
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PANEL_PORT = int(os.environ.get("KV_PRESSURE_PORT", "18090"))
# The panel's public port on the stand-in tunnel node, once it is known.
TUNNEL_PORT = 0
# The daemon's descriptor limit; below the server's connection cap, accept runs out of them.
DESCRIPTORS = int(os.environ.get("KV_PRESSURE_ULIMIT", "1024"))


def stats(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return {
        "threads": len(os.listdir(f"/proc/{pid}/task")),
        "rss_mb": round(rss / 1024, 1),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def http(method, path, body=None, headers=None, timeout=10, port=None):
    s = socket.create_connection(("127.0.0.1", port or PANEL_PORT), timeout=timeout)
    try:
        data = body.encode() if isinstance(body, str) else (body or b"")
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{PANEL_PORT}\r\nConnection: close\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        if data:
            head += f"Content-Length: {len(data)}\r\n"
        s.sendall(head.encode() + b"\r\n" + data)
        raw = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    finally:
        s.close()
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    hdrs = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        hdrs.setdefault(k.strip().lower(), v.strip())
    return status, hdrs, rest


class WebSocket:
    def __init__(self, path, cookie, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", PANEL_PORT), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PANEL_PORT}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Cookie: kvp_sid={cookie}\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split()[1])
        if self.status != 101:
            raise ConnectionError(f"handshake answered {self.status}")

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def read(self):
        self._need(2)
        b1 = self.buf[1]
        n = b1 & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n = struct.unpack(">H", self.buf[2:4])[0]
            at = 4
        elif n == 127:
            self._need(10)
            n = struct.unpack(">Q", self.buf[2:10])[0]
            at = 10
        self._need(at + n)
        op = self.buf[0] & 0x0F
        payload = self.buf[at:at + n]
        self.buf = self.buf[at + n:]
        if op == 8:
            raise ConnectionError("closed by the server")
        if op in (9, 10):
            return self.read()
        return payload.decode(errors="replace")

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        else:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def close(self):
        self.sock.close()


class Browser:
    def __init__(self, email, password):
        self.email, self.password = email, password

    def sign_in(self):
        status, hdrs, body = http("POST", "/api/auth/login",
                                  json.dumps({"email": self.email, "password": self.password}),
                                  {"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"sign-in answered {status}: {body[:200]!r}")
        self.cookie = hdrs["set-cookie"].split(";")[0].split("=", 1)[1]
        status, _, _ = http("GET", "/api/servers", headers={"Cookie": f"kvp_sid={self.cookie}"})
        if status != 200:
            raise RuntimeError(f"server list answered {status}")

    def post(self, path, obj):
        return http("POST", path, json.dumps(obj),
                    {"Content-Type": "application/json", "Cookie": f"kvp_sid={self.cookie}"})[0]

    def check(self, tag):
        """Sign-in, console backlog and a command's echo; seconds taken, or an error text."""
        start = time.monotonic()
        try:
            # A session of its own, signed out again: an account keeps only its ten newest.
            b = Browser(self.email, self.password)
            b.sign_in()
            ws = WebSocket("/api/server/1/console/ws", b.cookie)
            ws.sock.settimeout(15)
            ws.send(f"say {tag}")
            while ws.read() != f"echo: say {tag}":
                pass
            ws.close()
            b.post("/api/auth/logout", {})
            return round(time.monotonic() - start, 2)
        except Exception as e:  # noqa: BLE001 - reported, not raised
            return f"FAILED after {time.monotonic() - start:.1f}s: {e}"


class OwnerProbe:
    """Times the owner's GET /api/me every quarter second; keeps the slowest per phase."""

    def __init__(self, browser):
        # A browser of its own: other phases sign the owner in often enough to drop the oldest
        # of the account's ten sessions, and the probe then signs in again.
        self.browser = browser
        self.lock = threading.Lock()
        self.slowest, self.failed, self.count = 0.0, 0, 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            start = time.monotonic()
            try:
                status, _, _ = http("GET", "/api/me",
                                    headers={"Cookie": f"kvp_sid={self.browser.cookie}"},
                                    timeout=30)
                if status == 401:
                    self.browser.sign_in()
                    continue
                ok = status == 200
            except (OSError, RuntimeError):
                ok = False
            took = time.monotonic() - start
            with self.lock:
                self.count += 1
                self.slowest = max(self.slowest, took)
                self.failed += 0 if ok else 1
            time.sleep(max(0.0, 0.25 - took))

    def take(self):
        """The phase's figures, and a fresh start for the next phase."""
        with self.lock:
            out = {"owner_me_slowest_s": round(self.slowest, 3), "owner_me_failed": self.failed,
                   "owner_me_calls": self.count}
            self.slowest, self.failed, self.count = 0.0, 0, 0
        return out

    def close(self):
        self.stop = True
        self.thread.join()


class Attackers:
    """Many connections on one poll loop: idle, trickling headers or trickling a body."""

    def __init__(self):
        self.socks = {}
        self.stop = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, kind, n):
        made = 0
        for i in range(n):
            try:
                s = socket.socket()
                # From eight addresses other than the normal browser's, so that the total cap
                # is reached before the per-address one.
                s.bind((f"127.0.0.{2 + i % 8}", 0))
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PANEL_PORT))
            except OSError:
                break
            if kind == "slow-body":
                # The file editor's save takes bodies of up to 16 MiB, held in memory.
                pending = (f"POST /api/server/1/files/write HTTP/1.1\r\nHost: x\r\nContent-Type: "
                           f"application/json\r\nContent-Length: 1000000\r\n\r\n").encode() + \
                    b"[" * 1000000
                every = 1.0
            elif kind == "slow-header":
                pending = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 100000
                every = 2.0
            else:
                pending, every = b"", None
            with self.lock:
                self.socks[s] = {"kind": kind, "sent_head": kind != "slow-body", "pending": pending,
                                 "every": every, "next": time.monotonic() + 0.5}
            made += 1
        return made

    def add(self, kind, sock, pending=b"", every=None):
        """A connection opened elsewhere, kept and trickled here."""
        sock.setblocking(False)
        with self.lock:
            self.socks[sock] = {"kind": kind, "sent_head": True, "pending": pending,
                                "every": every, "next": time.monotonic() + (every or 0)}

    def open_counts(self):
        with self.lock:
            out = {}
            for s, st in self.socks.items():
                out[st["kind"]] = out.get(st["kind"], 0) + 1
            return out

    def run(self):
        while not self.stop:
            now = time.monotonic()
            with self.lock:
                items = list(self.socks.items())
            dead = []
            for s, st in items:
                if st["every"] is not None and now >= st["next"] and st["pending"]:
                    try:
                        if not st["sent_head"]:
                            head, _, body = st["pending"].partition(b"\r\n\r\n")
                            s.send(head + b"\r\n\r\n")
                            st["pending"], st["sent_head"] = body, True
                        else:
                            s.send(st["pending"][:1])
                            st["pending"] = st["pending"][1:]
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        dead.append(s)
                    st["next"] = now + st["every"]
            # poll, not select: the descriptors of thousands of sockets pass 1023.
            poller = select.poll()
            by_fd = {}
            for s, _ in items:
                if s in dead:
                    continue
                try:
                    poller.register(s.fileno(), select.POLLIN)
                    by_fd[s.fileno()] = s
                except (OSError, ValueError):
                    dead.append(s)
            for fd, _ in poller.poll(0):
                s = by_fd[fd]
                try:
                    if not s.recv(65536):
                        dead.append(s)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    dead.append(s)
            with self.lock:
                for s in dead:
                    if self.socks.pop(s, None) is not None:
                        s.close()
            time.sleep(0.2)

    def close(self):
        self.stop = True
        self.thread.join()
        for s in list(self.socks):
            s.close()
        self.socks.clear()


def support_upload(cookie):
    """A multipart support upload that declares 100 MB and sends its first bytes; the socket, or
    the status when the panel answered at once."""
    s = socket.create_connection(("127.0.0.1", PANEL_PORT), timeout=10)
    origin = f"http://127.0.0.1:{PANEL_PORT}"
    s.sendall((f"POST /api/support/tickets HTTP/1.1\r\nHost: 127.0.0.1:{PANEL_PORT}\r\n"
               f"Origin: {origin}\r\nCookie: kvp_sid={cookie}\r\n"
               f"Idempotency-Key: 0f8fad5b-d9cb-469f-a165-70867728950e\r\n"
               f"Content-Type: multipart/form-data; boundary=kvb\r\n"
               f"Content-Length: 100000000\r\n\r\n--kvb\r\n").encode())
    s.settimeout(1.0)
    try:
        head = s.recv(4096)
    except socket.timeout:
        return s, None
    s.close()
    return None, int(head.split()[1]) if head else 0


def proc_rss_peak(pid):
    with open(f"/proc/{pid}/status") as f:
        return round(next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024, 1)


PROBE = None


def report(pid, what, **extra):
    line = {"t": round(time.monotonic() - T0, 1), "phase": what, **stats(pid),
            "rss_peak_mb": proc_rss_peak(pid), **(PROBE.take() if PROBE else {}), **extra}
    print(json.dumps(line), flush=True)


def main():
    global T0
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv
    hold = 20 if quick else 75
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    root = tempfile.mkdtemp(prefix="kv-pressure-")
    global PROBE, TUNNEL_PORT
    cloud = daemon = node = None
    T0 = time.monotonic()
    try:
        node = subprocess.Popen([f"{build}/tools/devnode", "--tunnel", "demo-webpanel"],
                                stdout=subprocess.PIPE, text=True)
        node_control = None
        for line in node.stdout:
            line = line.strip()
            if line.startswith("NODE_CONTROL="):
                node_control = line.partition("=")[2]
            if line.startswith("TUNNEL_1_PORT="):
                TUNNEL_PORT = int(line.partition("=")[2])
            if line == "devnode: ready":
                break
        cloud = subprocess.Popen([f"{build}/tools/devcloud", "--root", root, "--panel-port",
                                  str(PANEL_PORT), "--node", node_control, "--tunnel-port",
                                  str(TUNNEL_PORT)], stdout=subprocess.PIPE, text=True)
        env = dict(os.environ)
        for line in cloud.stdout:
            line = line.strip()
            if line == "devcloud: ready":
                break
            k, _, v = line.partition("=")
            env[k] = v
        env.update(XDG_CONFIG_HOME=env["HOME"] + "/.config", XDG_CACHE_HOME=env["HOME"] + "/.cache",
                   KV_NO_SERVICE="1")
        log = open(f"{root}/daemon.log", "w")
        daemon = subprocess.Popen(["bash", "-c", f"ulimit -n {DESCRIPTORS}; exec '{build}/src/cli/kestrova' daemon"],
                                  env=env, stdout=log, stderr=subprocess.STDOUT)
        for _ in range(300):
            if "web panel on" in open(f"{root}/daemon.log").read():
                break
            time.sleep(0.1)
        pid = daemon.pid
        owner = Browser(env["OWNER_EMAIL"], env["OWNER_PASSWORD"])
        owner.sign_in()
        owner.post("/api/server/1/power", {"action": "start"})
        time.sleep(1)
        prober = Browser(env["OWNER_EMAIL"], env["OWNER_PASSWORD"])
        prober.sign_in()
        PROBE = OwnerProbe(prober)
        report(pid, "started", check=owner.check("baseline"))

        # Headers: a field too large for one field, and 512 connections each sending fifteen
        # fields of 65 KB at once: 431, and nothing kept.
        answers = {}
        for _ in range(50):
            try:
                st, _, _ = http("GET", "/", headers={"X-Big": "a" * 70000}, timeout=5)
            except OSError as e:
                st = type(e).__name__
            answers[st] = answers.get(st, 0) + 1
        fields = b"".join(f"X-Fill-{i}: ".encode() + b"f" * 65000 + b"\r\n" for i in range(15))
        heads = {}
        lock = threading.Lock()

        def big_head(i):
            try:
                s = socket.socket()
                s.bind((f"127.0.0.{2 + i % 8}", 0))
                s.settimeout(30)
                s.connect(("127.0.0.1", PANEL_PORT))
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n")
                got = s.recv(64)
                st = int(got.split()[1]) if got else "closed"
                s.close()
            except OSError as e:
                st = type(e).__name__
            with lock:
                heads[st] = heads.get(st, 0) + 1

        senders = [threading.Thread(target=big_head, args=(i,)) for i in range(512)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        report(pid, "oversized headers", one_field=answers, fifteen_fields_x512=heads,
               check=owner.check("fields"))

        attack = Attackers()
        made = {k: attack.open(k, n) for k, n in
                (("idle", 3000), ("slow-header", 2000), ("slow-body", 2000))}
        report(pid, "opened", opened=made, still_open=attack.open_counts())
        for i in range(hold // 15 + 1):
            time.sleep(15)
            report(pid, "holding", still_open=attack.open_counts(), check=owner.check(f"hold{i}"))
        attack.close()
        time.sleep(2)
        report(pid, "attackers gone", check=owner.check("after"))

        # A signed-in account without rights on the host starts slow support uploads from
        # seventeen sessions; an account keeps ten sessions and four uploads.
        guest = Browser(env["USER_EMAIL"], env["USER_PASSWORD"])
        uploads = Attackers()
        started = {"held": 0}
        for _ in range(17):
            guest.sign_in()
            for _ in range(4):
                sock, status = support_upload(guest.cookie)
                if sock is not None:
                    uploads.add("upload", sock, b"x" * 100000, 5.0)
                    started["held"] += 1
                else:
                    started[status] = started.get(status, 0) + 1
        time.sleep(1)
        report(pid, "support uploads started", started=started, still_open=uploads.open_counts(),
               check=owner.check("uploads"))
        time.sleep(30)
        report(pid, "support uploads after 30 s", still_open=uploads.open_counts(),
               check=owner.check("uploads2"))
        uploads.close()

        # Nested JSON: 16 MB of "[" to the file editor's save; sixteen 1 MB bodies to the power
        # route from the guest, at once.
        before = stats(pid)["rss_mb"]
        status, _, _ = http("POST", "/api/server/1/files/write", b"[" * (16 << 20),
                            {"Content-Type": "application/json",
                             "Cookie": f"kvp_sid={owner.cookie}"}, timeout=120)
        powers = {}

        def power_body():
            try:
                st, _, _ = http("POST", "/api/server/1/power", b"[" * (1 << 20),
                                {"Content-Type": "application/json",
                                 "Cookie": f"kvp_sid={guest.cookie}"}, timeout=60)
            except OSError as e:
                st = type(e).__name__
            with lock:
                powers[st] = powers.get(st, 0) + 1

        threads = [threading.Thread(target=power_body) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(2)
        report(pid, "nested JSON", files_write=status, power_x16=powers, rss_before_mb=before,
               check=owner.check("json"))

        # Visitors through the tunnel: their guesses do not lock this machine out, and the host's
        # file browser is not theirs to open.
        tunnel = {}
        wrong = json.dumps({"email": env["OWNER_EMAIL"], "password": "guess"})
        for _ in range(60):
            try:
                http("GET", "/api/me", port=TUNNEL_PORT, timeout=5)
                break
            except OSError:
                time.sleep(1)
        for _ in range(11):
            try:
                st, _, _ = http("POST", "/api/auth/login", wrong,
                                {"Content-Type": "application/json"}, port=TUNNEL_PORT)
            except OSError as e:
                st = type(e).__name__
            tunnel.setdefault("guesses", []).append(st)
        try:
            tunnel["reveal"] = http("POST", "/api/server/1/files/reveal", json.dumps({"path": "/"}),
                                    {"Content-Type": "application/json",
                                     "Cookie": f"kvp_sid={owner.cookie}"}, port=TUNNEL_PORT)[0]
        except OSError as e:
            tunnel["reveal"] = type(e).__name__
        local = Browser(env["OWNER_EMAIL"], env["OWNER_PASSWORD"])
        try:
            local.sign_in()
            tunnel["local_sign_in"] = 200
        except RuntimeError as e:
            tunnel["local_sign_in"] = str(e)
        report(pid, "tunnel visitors", tunnel=tunnel, check=owner.check("tunnel"))

        # A flood while stalled consoles never read.
        owner.sign_in()
        # An account keeps ten sessions and a session sixteen consoles: 40 stalled sockets from
        # three browsers leave room for the readers and the owner's own session.
        stalled = []
        extra = [Browser(env["OWNER_EMAIL"], env["OWNER_PASSWORD"]) for _ in range(3)]
        for b, n in zip(extra, (14, 13, 13)):
            b.sign_in()
            stalled += [WebSocket("/api/server/1/console/ws", b.cookie) for _ in range(n)]
        results = []

        def reader(n):
            b = Browser(env["OWNER_EMAIL"], env["OWNER_PASSWORD"])
            b.sign_in()
            ws = WebSocket("/api/server/1/console/ws", b.cookie)
            ws.sock.settimeout(60)
            got, last = 0, -1
            gaps = 0
            try:
                while True:
                    line = ws.read()
                    if line.startswith("flood line "):
                        i = int(line.split()[2])
                        if last >= 0 and i != last + 1:
                            gaps += 1
                        last = i
                        got += 1
                        if i == lines - 1:
                            results.append((n, "complete", got, gaps))
                            return
            except Exception as e:  # noqa: BLE001
                results.append((n, f"closed ({e})", got, gaps))

        lines = 100000 if quick else 400000
        readers = [threading.Thread(target=reader, args=(n,)) for n in range(3)]
        for t in readers:
            t.start()
        time.sleep(1)
        report(pid, "stalled consoles open", stalled=len(stalled))
        owner.post("/api/server/1/command", {"command": f"flood {lines}"})
        peak = stats(pid)
        while any(t.is_alive() for t in readers):
            s = stats(pid)
            peak = {k: max(peak[k], s[k]) for k in s}
            time.sleep(0.2)
        closed = 0
        for ws in stalled:
            ws.sock.setblocking(False)
            try:
                while True:
                    if not ws.sock.recv(1 << 20):
                        closed += 1
                        break
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        report(pid, "flood done", readers=sorted(results), stalled_closed=closed,
               peak=peak, check=owner.check("flood"))
        for ws in stalled:
            ws.close()
        # The flood may still be arriving when the readers end; then what it held should go.
        time.sleep(10)
        report(pid, "ten seconds after the flood", check=owner.check("settled"))

        # SIGTERM with connections still open and a console in use.
        attack = Attackers()
        attack.open("idle", 500)
        attack.open("slow-body", 300)
        ws = WebSocket("/api/server/1/console/ws", owner.cookie)
        time.sleep(2)
        report(pid, "before SIGTERM", still_open=attack.open_counts())
        start = time.monotonic()
        PROBE.close()
        PROBE = None
        daemon.send_signal(signal.SIGTERM)
        code = daemon.wait(timeout=60)
        print(json.dumps({"phase": "SIGTERM", "exit_code": code,
                          "seconds": round(time.monotonic() - start, 2)}), flush=True)
        ws.close()
        attack.close()
        daemon = None
    finally:
        if PROBE is not None:
            PROBE.close()
        if daemon is not None:
            daemon.kill()
            daemon.wait()
        if cloud is not None:
            cloud.terminate()
            cloud.wait()
        if node is not None:
            node.terminate()
            node.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
