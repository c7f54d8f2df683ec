#!/usr/bin/env python3
"""Puts a daemon's web panel under pressure and reports what it holds.

Starts the stand-in cloud and a daemon with 1024 descriptors (ulimit -n; KV_PRESSURE_ULIMIT
sets another number), then, while a normal
browser keeps signing in and using the console:
  - sends header fields too large for one field;
  - holds thousands of idle, slow-header and slow-body connections from other loopback addresses;
  - floods the console while stalled console sockets never read;
  - ends the daemon with SIGTERM.
It prints the daemon's threads, resident memory and descriptors along the way.

  tools/net_pressure.py BUILD_DIR [--quick]

BUILD_DIR holds src/cli/kestrova, tools/devcloud and the stand-in game server (a build with
tests). Everything runs on 127.0.0.1 in a temporary folder that is removed at the end.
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


def http(method, path, body=None, headers=None, timeout=10):
    s = socket.create_connection(("127.0.0.1", PANEL_PORT), timeout=timeout)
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


class Attackers:
    """Many connections on one select loop: idle, trickling headers or trickling a body."""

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
                pending = (f"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                           f"application/json\r\nContent-Length: 100000\r\n\r\n").encode()
                every = 5.0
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
            readable = [s for s, _ in items if s not in dead]
            for i in range(0, len(readable), 500):
                try:
                    r, _, _ = select.select(readable[i:i + 500], [], [], 0)
                except (OSError, ValueError):
                    r = []
                for s in r:
                    try:
                        if not s.recv(65536):
                            dead.append(s)
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        dead.append(s)
            with self.lock:
                for s in dead:
                    self.socks.pop(s, None)
                    s.close()
            time.sleep(0.2)

    def close(self):
        self.stop = True
        self.thread.join()
        for s in list(self.socks):
            s.close()
        self.socks.clear()


def report(pid, what, **extra):
    line = {"t": round(time.monotonic() - T0, 1), "phase": what, **stats(pid), **extra}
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
    cloud = daemon = None
    T0 = time.monotonic()
    try:
        cloud = subprocess.Popen([f"{build}/tools/devcloud", "--root", root, "--panel-port",
                                  str(PANEL_PORT)], stdout=subprocess.PIPE, text=True)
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
        report(pid, "started", check=owner.check("baseline"))

        # A header field too large for one field: 431, and nothing left behind.
        answers = {}
        for _ in range(50):
            try:
                st, _, _ = http("GET", "/", headers={"X-Big": "a" * 70000}, timeout=5)
            except OSError as e:
                st = type(e).__name__
            answers[st] = answers.get(st, 0) + 1
        report(pid, "oversized header fields", answers=answers, check=owner.check("fields"))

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

        # SIGTERM with connections still open and a console in use.
        attack = Attackers()
        attack.open("idle", 500)
        attack.open("slow-body", 300)
        ws = WebSocket("/api/server/1/console/ws", owner.cookie)
        time.sleep(2)
        report(pid, "before SIGTERM", still_open=attack.open_counts())
        start = time.monotonic()
        daemon.send_signal(signal.SIGTERM)
        code = daemon.wait(timeout=60)
        print(json.dumps({"phase": "SIGTERM", "exit_code": code,
                          "seconds": round(time.monotonic() - start, 2)}), flush=True)
        ws.close()
        attack.close()
        daemon = None
    finally:
        if daemon is not None:
            daemon.kill()
            daemon.wait()
        if cloud is not None:
            cloud.terminate()
            cloud.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
