#!/usr/bin/env python3
"""Figures of the real desktop behind the stand-in (tools/desktop/desktop.sh, the X11 device).

Starts a private desktop, the stand-in with it as a device, `serve` pointed at it and one
session, opens mousepad, galculator and pcmanfm beside the xterm, and measures:
  - capture and encode of a 1280x800 frame (the stand-in's own timing of each new picture);
  - key to frame: from `serve` being asked for a key until the frame showing its character is
    at `serve` (POST input, then the long-poll frame request that returns the next frame);
  - an element request with those three applications open (POST /sessions/{sid}/elements);
  - CPU of the stand-in while nothing on the desktop changes.
Usage: bench/desktop/desktop_bench.py [BIN_DIR]   (default build/release/bin)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/bin")
DESK = os.path.join(ROOT, "tools/desktop/desktop.sh")
ROUNDS = int(os.environ.get("ORVIK_BENCH_ROUNDS", "100"))
IDLE_SEC = float(os.environ.get("ORVIK_BENCH_IDLE_SEC", "20"))


def http(method, url, body=None, token=None, timeout=30):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, dict(r.headers), r.read()


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1))))]


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return int(parts[11]) + int(parts[12])  # utime + stime


def main():
    tmp = tempfile.mkdtemp(prefix="orvik-desk-bench-")
    desk = os.path.join(tmp, "desk")
    procs = []
    try:
        display = subprocess.run([DESK, "start", desk], check=True, capture_output=True, text=True).stdout.strip()
        env = {}
        with open(os.path.join(desk, "desktop.env")) as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    env[k] = v
        sim = subprocess.Popen([os.path.join(BIN, "orvik-remote-sim"), "--addr", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(sim)
        sim_url = sim.stdout.readline().split()[1]
        dev = {"id": "700000001", "name": "Bench Desktop", "passcode": "1234", "iters": 1000, "fps": 30,
               "x11": display, "xauthority": os.path.join(desk, "Xauthority")}
        http("POST", sim_url + "/_sim/devices", dev)
        state = os.path.join(tmp, "state")
        agent = subprocess.Popen([os.path.join(BIN, "orvik-remote-agent"), "serve", "--addr", "127.0.0.1:0",
                                  "--server", sim_url, "--state", state],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(agent)
        sf = os.path.join(state, "orvik-remote-agent.json")
        for _ in range(100):
            if os.path.exists(sf):
                try:
                    st = json.load(open(sf))
                    if st.get("pid") == agent.pid:
                        break
                except ValueError:
                    pass
            time.sleep(0.1)
        api, token = "http://" + st["addr"], st["token"]
        _, _, b = http("POST", api + "/sessions", {"device": "700000001", "passcode": "1234"}, token)
        sid = json.loads(b)["sid"]
        S = api + "/sessions/" + sid

        for app, cls in (("mousepad", "mousepad"), ("galculator", "galculator"), ("pcmanfm", "pcmanfm")):
            subprocess.run([DESK, "run", desk, "--", app], check=True, capture_output=True)
            subprocess.run([DESK, "wait", desk, cls, "30"], check=True, capture_output=True)
        # The xterm takes the focus back: its cursor does not blink, so the desktop goes quiet.
        subprocess.run(["sh", "-c", "xdotool windowactivate --sync $(xdotool search --class xterm | head -n1)"],
                       env=dict(os.environ, **env), capture_output=True)
        time.sleep(3)

        # Key to frame, and the stand-in's capture and encode time of each of those pictures.
        k2f, cap, enc = [], [], []
        for i in range(ROUNDS):
            _, h, _ = http("GET", S + "/frame", token=token)
            seq = int(h["X-Frame-Seq"])
            # One "text" message types the key at once ("key" holds it down for 30 ms first).
            t0 = time.perf_counter()
            http("POST", S + "/input", {"type": "text", "text": "ab"[i % 2]}, token)
            _, h, _ = http("GET", S + "/frame?since_seq=%d&timeout_ms=3000" % seq, token=token)
            t1 = time.perf_counter()
            if int(h["X-Frame-Seq"]) > seq:
                k2f.append((t1 - t0) * 1000)
            _, sh, _ = http("GET", sim_url + "/_sim/devices/700000001/screen?q=80")
            cap.append(int(sh["X-Capture-Us"]) / 1000.0)
            enc.append(int(sh["X-Encode-Us"]) / 1000.0)
            time.sleep(0.15)

        # Element requests with three applications open.
        el, took, counts = [], [], []
        for _ in range(max(10, ROUNDS // 3)):
            t0 = time.perf_counter()
            _, _, b = http("POST", S + "/elements", {"timeout_ms": 5000}, token)
            el.append((time.perf_counter() - t0) * 1000)
            j = json.loads(b)
            took.append(j.get("took_ms", 0))
            counts.append(j.get("count", 0))
            time.sleep(0.05)

        # Idle: nothing changes on the desktop; the session stays open.
        time.sleep(2)
        c0, t0 = cpu_ticks(sim.pid), time.time()
        time.sleep(IDLE_SEC)
        c1, t1 = cpu_ticks(sim.pid), time.time()
        hz = os.sysconf("SC_CLK_TCK")
        idle_cpu = (c1 - c0) / hz / (t1 - t0) * 100

        both = [a + b for a, b in zip(cap, enc)]
        print("| what | p50 | p99 | samples | goal |")
        print("| --- | --- | --- | --- | --- |")
        print("| capture (XShmGetImage + RGB) 1280x800 | %.2f ms | %.2f ms | %d | |" % (pct(cap, 50), pct(cap, 99), len(cap)))
        print("| JPEG encode q80 1280x800 | %.2f ms | %.2f ms | %d | |" % (pct(enc, 50), pct(enc, 99), len(enc)))
        print("| capture + encode | %.2f ms | %.2f ms | %d | p50 < 5 ms |" % (pct(both, 50), pct(both, 99), len(both)))
        print("| key to frame at serve (xterm) | %.1f ms | %.1f ms | %d | p50 < 50 ms |" % (pct(k2f, 50), pct(k2f, 99), len(k2f)))
        print("| element request, 3 apps + xterm (%d elements) | %.1f ms | %.1f ms | %d | p50 < 150 ms |"
              % (statistics.median(counts), pct(el, 50), pct(el, 99), len(el)))
        print("| stand-in CPU, idle desktop, one viewer | %.2f %% of a core over %.0f s | | | < 1 %% |" % (idle_cpu, IDLE_SEC))
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        subprocess.run([DESK, "stop", desk], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
