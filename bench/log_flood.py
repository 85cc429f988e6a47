#!/usr/bin/env python3
"""What misbehaving peers cost the log: resident memory and log growth of the
real program while games and pages send huge, forged and countless values.

    unshare -n bash -c 'ip link set lo up; xvfb-run -a dbus-run-session -- \
        python3 bench/log_flood.py build/quillamore-helper [seconds of flood]'

Everything stays on 127.0.0.1; the program runs with a home of its own.
"""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BRIDGE, LOVENSE, GAME_PORT = 8765, 6010, 12399
FORGED = "[07:00:00.000U] [pair] forged by a game"
MiB = 1024 * 1024


class Ws:
    """A minimal WebSocket client: text frames out (masked), frames in."""

    def __init__(self, port, path):
        self.s = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.s.recv(4096)
            if not chunk:
                raise RuntimeError("no handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(head[:200])
        self.buf = head.split(b"\r\n\r\n", 1)[1]

    def send(self, text):
        data = text.encode() if isinstance(text, str) else text
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        mask = os.urandom(4)
        # Masking a large frame byte by byte is slow in Python: XOR as one big integer.
        m = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
        body = (int.from_bytes(data, "big") ^ m).to_bytes(n, "big") if n else b""
        self.s.sendall(head + mask + body)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("closed")
            self.buf += chunk

    def recv(self):
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, at = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(at + n)
        data, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return data.decode("utf-8", "replace")

    def close(self):
        self.s.close()


def http(port, method, target, body=b"", headers=()):
    s = socket.create_connection(("127.0.0.1", port))
    extra = "".join(f"{k}: {v}\r\n" for k, v in headers)
    s.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}Content-Length: {len(body)}\r\n"
              "Connection: close\r\n\r\n".encode() + body)
    out = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        out += chunk
    s.close()
    status = int(out.split(b" ", 2)[1]) if out else 0
    return status, out.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in out else b""


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


class Helper:
    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="qh-logflood-")
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin"}
        for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"):
            if k in os.environ:
                env[k] = os.environ[k]
        self.out = open(os.path.join(self.home, "stdout.txt"), "wb")
        self.p = subprocess.Popen([binary], env=env, cwd=self.home, stdout=self.out, stderr=subprocess.DEVNULL)
        self.log_dir = os.path.join(self.home, ".local/state/Quillamore")
        for _ in range(400):
            if self.stdout().find(b"emulators are localhost-only") >= 0:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the helper did not start")
        with open(os.path.join(self.home, ".local/share/app.quillamore.helper/helper-config.json")) as f:
            self.token = json.load(f)["token"]

    def stdout(self):
        with open(os.path.join(self.home, "stdout.txt"), "rb") as f:
            return f.read()

    def log_bytes(self):
        total = 0
        for name in ("helper.log", "helper.log.1"):
            try:
                total += os.path.getsize(os.path.join(self.log_dir, name))
            except OSError:
                pass
        return total

    def log_text(self):
        text = b""
        for name in ("helper.log.1", "helper.log"):
            try:
                with open(os.path.join(self.log_dir, name), "rb") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def rss(self):
        return rss_mib(self.p.pid)

    def debug_log(self):
        status, body = http(BRIDGE, "GET", "/debug-log", headers=[("authorization", "Bearer " + self.token)])
        return body

    def stop(self):
        self.p.kill()
        self.p.wait()
        self.out.close()
        shutil.rmtree(self.home, ignore_errors=True)


def game_server(h):
    link = Ws(BRIDGE, "/game-link?token=" + h.token)
    link.send(json.dumps({"type": "enable", "port": GAME_PORT}))
    link.recv()
    return link


def report(name, h, rss0, log0, t0, extra=""):
    time.sleep(0.5)
    dl = len(h.debug_log())
    print(f"{name}: RSS {rss0:.0f} -> {h.rss():.0f} MiB, log files +{(h.log_bytes() - log0) / 1024:.1f} KiB "
          f"(now {h.log_bytes() / 1024:.1f} KiB; standard output {len(h.stdout()) / 1024:.1f} KiB in all), "
          f"/debug-log {dl / 1024:.0f} KiB, {time.time() - t0:.1f} s {extra}", flush=True)


def case_huge(binary):
    h = Helper(binary)
    try:
        link = game_server(h)
        # Five frames whose message type name is 60 MiB.
        rss0, log0, t0 = h.rss(), h.log_bytes(), time.time()
        g = Ws(GAME_PORT, "/")
        peak = rss0
        for _ in range(5):
            g.send('[{"' + "t" * (60 * MiB) + '":{}}]')
            g.recv()
            peak = max(peak, h.rss())
        report("1a five frames with a 60 MiB type name", h, rss0, log0, t0, f"(peak seen {peak:.0f} MiB)")
        # Sixty handshakes with an 8 MiB ClientName.
        rss0, log0, t0 = h.rss(), h.log_bytes(), time.time()
        for _ in range(60):
            g.send(json.dumps([{"RequestServerInfo": {"Id": 1, "ClientName": "n" * (8 * MiB)}}]))
            g.recv()
        report("1b sixty handshakes with an 8 MiB ClientName", h, rss0, log0, t0)
        g.close()
        link.close()
        # 500 page POSTs of a PatternV2 with a 2 MB type to 6010.
        rss0, log0, t0 = h.rss(), h.log_bytes(), time.time()
        body = json.dumps({"command": "PatternV2", "type": "p" * 2_000_000}).encode()
        for _ in range(500):
            http(LOVENSE, "POST", "/command", body, [("content-type", "text/plain")])
        report("1c 500 POSTs of a PatternV2 with a 2 MB type", h, rss0, log0, t0)
    finally:
        h.stop()


def case_forged(binary):
    h = Helper(binary)
    try:
        link = game_server(h)
        g = Ws(GAME_PORT, "/")
        g.send(json.dumps([{"RequestServerInfo": {"Id": 1, "ClientName": "Game\n" + FORGED}}]))
        g.recv()
        g.send(json.dumps([{"Ping\r" + FORGED: {"Id": 2}}]))
        g.recv()
        http(LOVENSE, "POST", "/command", json.dumps({"command": "PatternV2", "type": "x\n" + FORGED}).encode())
        http(LOVENSE, "POST", "/command", json.dumps({"command": "x\n" + FORGED}).encode())
        time.sleep(0.5)
        outputs = {"stdout": h.stdout(), "file": h.log_text(),
                   "/debug-log": "\n".join(json.loads(h.debug_log())["lines"]).encode()}
        counts = {k: sum(1 for l in v.split(b"\n") if l.startswith(FORGED.encode())) for k, v in outputs.items()}
        shown = sum(1 for l in outputs["file"].split(b"\n") if b"forged by a game" in l)
        print(f"2 forged lines: lines that start with the forged text {counts}; lines that show it quoted: {shown}",
              flush=True)
        g.close()
        link.close()
    finally:
        h.stop()


def case_million(binary):
    h = Helper(binary)
    try:
        link = game_server(h)
        g = Ws(GAME_PORT, "/")
        rss0, log0, t0 = h.rss(), h.log_bytes(), time.time()
        g.send("[" + ",".join(["1"] * 1_000_000) + ',{"Ping":{"Id":1}}]')
        g.recv()
        time.sleep(0.5)
        lines = sum(1 for l in h.log_text().split(b"\n") if b"malformed message" in l)
        report("3 one 2 MB frame of a million elements", h, rss0, log0, t0, f"({lines} malformed-message lines)")
        g.close()
        link.close()
    finally:
        h.stop()


def case_rate(binary, seconds):
    h = Helper(binary)
    try:
        rss0, log0, t0 = h.rss(), h.log_bytes(), time.time()
        count = [0]
        stop = time.time() + seconds
        req = b"GET /Vibrate?v=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

        def load():
            s = socket.create_connection(("127.0.0.1", LOVENSE))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            batch = 64
            while time.time() < stop:
                s.sendall(req * batch)
                got = 0
                buf = b""
                while got < batch:
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        return
                    buf += chunk
                    got = buf.count(b"HTTP/1.1 200")
                count[0] += batch

        threads = [threading.Thread(target=load) for _ in range(4)]
        for t in threads:
            t.start()
        peak_files = 0
        while time.time() < stop:
            time.sleep(1)
            peak_files = max(peak_files, h.log_bytes())
        for t in threads:
            t.join()
        n = count[0]
        names = sorted(os.listdir(h.log_dir))
        report(f"4 6010 for {seconds} s", h, rss0, log0, t0,
               f"({n} requests, {n / seconds:.0f}/s; log files {names}, at most {peak_files / MiB:.2f} MiB together)")
    finally:
        h.stop()


def case_token(binary):
    h = Helper(binary)
    try:
        t = h.token
        forms = ["/nope?x=" + t, "/nope?" + t, "/nope?token%3D" + t, "/nope?tok%65n=" + t, "/localip/" + t]
        statuses = [http(BRIDGE, "GET", f)[0] for f in forms]
        time.sleep(0.3)
        found = {k: v.count(t.encode()) for k, v in
                 {"stdout": h.stdout(), "file": h.log_text(), "/debug-log": h.debug_log()}.items()}
        print(f"5 misplaced token: answers {statuses}; the token shows {found} times", flush=True)
    finally:
        h.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    case_huge(binary)
    case_forged(binary)
    case_million(binary)
    case_rate(binary, seconds)
    case_token(binary)


if __name__ == "__main__":
    main()
