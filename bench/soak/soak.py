#!/usr/bin/python3
"""Fault-and-load soak of `orvik-remote-agent serve` against the stand-in service.

Starts orvik-remote-sim and serve, opens SESSIONS sessions at 10 fps (a quarter of them H.264),
drives each like an agent would (frame long-polls, act with settle, find-text, match,
clipboard, still) and injects every fault the stand-ins offer on a schedule. serve's resident
memory, descriptors, threads and children are sampled every 10 s into a CSV; the run ends with
a verdict (printed, and the exit status). Every wait has a deadline; every child is ended on
exit.
"""

import argparse
import collections
import csv
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SESSIONS = 20
H264_EVERY = 4              # every 4th device sends H.264
FPS = 10
PASSCODE = "4242"
SCREEN_W, SCREEN_H = 800, 600
HANG_WIDTH = 333            # a text region this wide makes an OCR worker hang
DEADLINE_S = 90.0           # client-side deadline of every request; serve's own limits are lower
SAMPLE_S = 10.0
OCR_IDLE_MS = 15000         # idle OCR workers end sooner, so the end state settles within the run
WARMUP_S = 300.0            # memory is judged only on samples after this much load
SILENT_ID = "410000099"     # a spare device that faults use on their own
TEMPLATE = "soak_title"
LEGIT_5XX = {502, 503, 504}  # what dropped relays, silent devices and hung engines answer

T0 = time.monotonic()


def now():
    return time.monotonic() - T0


def log(*a):
    print("[%7.1f]" % now(), *a, flush=True)


# ---------------------------------------------------------------- processes

def _die_with_parent():
    # Should the driver itself be killed (a test timeout sends SIGKILL), its children still end.
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Children:
    """Every process the soak starts; all are ended on exit, whatever the reason."""

    def __init__(self):
        self.procs = []
        self.lock = threading.Lock()

    def start(self, argv, out, env=None):
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True,
                             preexec_fn=_die_with_parent)
        with self.lock:
            self.procs.append(p)
        return p

    def end_all(self):
        with self.lock:
            procs = list(reversed(self.procs))
        for p in procs:
            if p.poll() is None:
                try:
                    p.terminate()
                except ProcessLookupError:
                    pass
        end = time.monotonic() + 10
        for p in procs:
            try:
                p.wait(timeout=max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for p in procs:
            if p.poll() is None:
                # The whole group: serve's own children (ffmpeg, OCR workers) go with it.
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass


def wait_for(cond, deadline_s, what, step=0.1):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    raise RuntimeError("gave up waiting for " + what)


# ---------------------------------------------------------------- /proc

def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def children_of(pid):
    kids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                s = f.read()
            # comm may hold spaces and parentheses: fields after the last ')' are fixed.
            rest = s[s.rindex(")") + 2:].split()
            if int(rest[1]) == pid and rest[0] != "Z":
                with open("/proc/%s/comm" % d) as f:
                    kids.append((int(d), f.read().strip()))
        except (OSError, ValueError, IndexError):
            pass
    return kids


def sample(pid):
    st = proc_status(pid)
    rss_kib = int(st["VmRSS"].split()[0])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return {"rss_kib": rss_kib, "fds": fds, "threads": int(st["Threads"]), "children": len(children_of(pid))}


# ---------------------------------------------------------------- HTTP

class Tally:
    """Every answer by route and status, and every request that got none."""

    def __init__(self):
        self.lock = threading.Lock()
        self.codes = collections.Counter()      # (route, status)
        self.lost = []                          # (t, route, why)
        self.done = 0
        self.examples = {}                      # (route, status) -> the first answer's body

    def answer(self, route, status, body=b""):
        with self.lock:
            self.codes[(route, status)] += 1
            self.done += 1
            if status >= 400 and (route, status) not in self.examples:
                self.examples[(route, status)] = body[:160].decode("utf-8", "replace")

    def no_answer(self, route, why):
        with self.lock:
            self.lost.append((round(now(), 1), route, why))
        log("LOST", route, why)


class Api:
    def __init__(self, host, port, token, tally):
        self.host, self.port, self.token, self.tally = host, port, token, tally

    def call(self, method, path, body=None, route=None, raw=None, headers=None):
        """One request on its own connection; (status, headers, body) or None when no answer
        came within the deadline (counted as lost)."""
        route = route or path
        h = {"Authorization": "Bearer " + self.token, "Host": "127.0.0.1:%d" % self.port}
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        if headers:
            h.update(headers)
        c = http.client.HTTPConnection(self.host, self.port, timeout=DEADLINE_S)
        try:
            c.request(method, path, body=data, headers=h)
            r = c.getresponse()
            payload = r.read()
            self.tally.answer(route, r.status, payload)
            return r.status, r.headers, payload
        except (OSError, http.client.HTTPException) as e:
            self.tally.no_answer(route, "%s: %s" % (type(e).__name__, e))
            return None
        finally:
            c.close()


def plain(host, port, method, path, body=None, timeout=30.0):
    """A request to the stand-in service's control API (not counted)."""
    c = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        data = json.dumps(body).encode() if body is not None else None
        c.request(method, path, body=data, headers={"Content-Type": "application/json"})
        r = c.getresponse()
        payload = r.read()
        if r.status >= 300:
            raise RuntimeError("%s %s -> %d %s" % (method, path, r.status, payload[:200]))
        return json.loads(payload) if payload else None
    finally:
        c.close()


# ---------------------------------------------------------------- the load

class Agent(threading.Thread):
    """One session driven the way an agent drives it; reopens the session when a fault ends it."""

    def __init__(self, soak, device, h264):
        super().__init__(daemon=True, name="agent-" + device)
        self.soak, self.device, self.h264 = soak, device, h264
        self.sid = None
        self.seq = None
        self.rng = random.Random(int(device))
        self.opened = 0

    def open(self):
        while not self.soak.stop.is_set():
            r = self.soak.api.call("POST", "/sessions", {"device": self.device, "passcode": PASSCODE, "fps": FPS},
                                   route="POST /sessions")
            if r and r[0] == 200:
                self.sid = json.loads(r[2])["sid"]
                self.seq = None
                self.opened += 1
                return True
            self.soak.stop.wait(2.0)
        return False

    def ended(self, r):
        # 404/410: the session is gone (a dropped relay ends it); open a new one.
        return r is not None and r[0] in (404, 410)

    def step(self):
        api, sid, rng = self.soak.api, self.sid, self.rng
        s = "/sessions/" + sid
        q = "timeout_ms=2000" + ("&since_seq=%d" % self.seq if self.seq is not None else "")
        r = api.call("GET", s + "/frame?" + q, route="GET frame")
        if self.ended(r):
            return False
        if r and r[0] == 200:
            self.seq = int(r[1].get("X-Frame-Seq", "0"))
        choice = rng.random()
        if choice < 0.4:
            inputs = [{"type": "click", "text": rng.choice(["OK", "Cancel", "Save"])}]
        elif choice < 0.7:
            inputs = [{"type": "click", "x": rng.randrange(20, SCREEN_W - 20), "y": rng.randrange(20, SCREEN_H - 20)}]
        else:
            inputs = [{"type": "text", "text": "soak%d" % rng.randrange(1000)}, {"type": "key", "code": "Enter"}]
        r = api.call("POST", s + "/act", {"inputs": inputs, "settle_ms": 300, "timeout_ms": 5000}, route="POST act")
        if self.ended(r):
            return False
        r = api.call("POST", s + "/find-text", {"text": rng.choice(["Clicked OK", "Ready", "Saved", "Item 2"])},
                     route="POST find-text")
        if self.ended(r):
            return False
        r = api.call("POST", s + "/match", {"template": TEMPLATE}, route="POST match")
        if self.ended(r):
            return False
        r = api.call("POST", s + "/clipboard", {"text": "soak %s %d" % (self.device, rng.randrange(10 ** 6))},
                     route="POST clipboard")
        if self.ended(r):
            return False
        r = api.call("GET", s + "/clipboard", route="GET clipboard")
        if self.ended(r):
            return False
        w, h = rng.randrange(64, 400), rng.randrange(64, 300)
        r = api.call("POST", s + "/still", {"x": rng.randrange(0, SCREEN_W - w), "y": rng.randrange(0, SCREEN_H - h),
                                           "w": w, "h": h}, route="POST still")
        if self.ended(r):
            return False
        return True

    def run(self):
        try:
            while not self.soak.stop.is_set():
                if self.sid is None and not self.open():
                    break
                if not self.step():
                    self.sid = None
                    continue
                self.soak.stop.wait(self.rng.uniform(0.5, 1.5))
        except Exception as e:  # a driver fault must not pass for a clean run
            self.soak.driver_errors.append("%s: %r" % (self.name, e))
            log("driver error", self.name, repr(e))


# ---------------------------------------------------------------- faults

class Faults:
    def __init__(self, soak):
        self.soak = soak
        self.threads = []
        self.log = []   # (t, name)
        self.abrupt = False

    def sim(self, method, path, body=None):
        return plain(self.soak.sim_host, self.soak.sim_port, method, path, body)

    def any_sid(self):
        live = [a.sid for a in self.soak.agents if a.sid]
        return random.choice(live) if live else None

    def relay_drop(self):
        # Every relay that forwards a message while this is on is closed: all sessions end and
        # their agents open new ones.
        self.sim("POST", "/_sim/faults", {"relay_drop_after": 1})
        time.sleep(1.5)
        self.sim("POST", "/_sim/faults", {})

    def silent_device(self):
        self.sim("POST", "/_sim/devices/%s/faults" % SILENT_ID, {"silent": True})
        try:
            self.soak.api.call("POST", "/sessions", {"device": SILENT_ID, "passcode": PASSCODE},
                               route="POST /sessions (silent device)")
        finally:
            self.sim("POST", "/_sim/devices/%s/faults" % SILENT_ID, {})

    def ffmpeg_killed(self):
        for pid, comm in children_of(self.soak.serve.pid):
            if comm == "ffmpeg":
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def ocr_hung(self):
        sid = self.any_sid()
        if sid:
            self.soak.api.call("POST", "/sessions/%s/text" % sid, {"x": 0, "y": 0, "w": HANG_WIDTH, "h": 60},
                               route="POST text (hung engine)")

    def bridge_drop(self):
        self.abrupt = not self.abrupt
        self.sim("POST", "/_sim/bridge/drop", {"abrupt": self.abrupt})

    def flood_partials(self):
        dev = random.choice(self.soak.agents).device
        self.sim("POST", "/_sim/devices/%s/faults" % dev, {"flood_partials": True})
        time.sleep(15)
        self.sim("POST", "/_sim/devices/%s/faults" % dev, {})

    def vanish_mid_poll(self):
        # Clients that send a waiting request and go away without reading the answer.
        socks = []
        for i in range(20):
            sid = self.any_sid()
            if not sid:
                break
            if i % 2:
                body = json.dumps({"text": "never shown", "timeout_ms": 20000}).encode()
                head = "POST /sessions/%s/wait HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
                    sid, len(body))
            else:
                body = b""
                head = "GET /sessions/%s/frame?since_seq=4294967000&timeout_ms=20000 HTTP/1.1\r\n" % sid
            req = (head + "Host: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n" % (
                self.soak.api.port, self.soak.api.token)).encode() + body
            try:
                s = socket.create_connection((self.soak.api.host, self.soak.api.port), timeout=5)
                s.sendall(req)
                socks.append(s)
            except OSError:
                pass
        time.sleep(random.uniform(0.3, 1.0))
        for s in socks:
            s.close()

    KINDS = ["relay_drop", "silent_device", "ffmpeg_killed", "ocr_hung", "bridge_drop", "flood_partials",
             "vanish_mid_poll"]

    def fire(self, name):
        self.log.append((round(now(), 1), name))
        log("fault", name)

        def run():
            try:
                getattr(self, name)()
            except Exception as e:
                self.soak.driver_errors.append("fault %s: %r" % (name, e))
                log("fault error", name, repr(e))

        t = threading.Thread(target=run, daemon=True, name="fault-" + name)
        t.start()
        self.threads.append(t)

    def join(self, deadline_s):
        end = time.monotonic() + deadline_s
        for t in self.threads:
            t.join(max(0.1, end - time.monotonic()))
        return [t.name for t in self.threads if t.is_alive()]


# ---------------------------------------------------------------- the run

def slope_per_10min(points):
    """Least-squares slope of (t seconds, v) in units per 10 minutes."""
    n = len(points)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    if den == 0:
        return 0.0
    return sum((t - mt) * (v - mv) for t, v in points) / den * 600.0


class Soak:
    def __init__(self, args):
        self.args = args
        self.kids = Children()
        self.stop = threading.Event()
        self.driver_errors = []
        self.tally = Tally()
        self.samples = []     # dicts with t and the figures
        self.agents = []
        self.phase = "start"
        self.fault_log = []
        self.tmp = None

    def start(self):
        a = self.args
        self.tmp = tempfile.mkdtemp(prefix="orvik-soak-")
        simlog = open(os.path.join(self.tmp, "sim.log"), "w+")
        # The programs run under names of their own (symlinks), so that nothing that ends
        # processes by name elsewhere on a shared machine ends this run's.
        bindir = os.path.join(self.tmp, "bin")
        os.mkdir(bindir)
        sim_exe, serve_exe = os.path.join(bindir, "soak-stand-in"), os.path.join(bindir, "soak-serve")
        os.symlink(os.path.abspath(os.path.join(a.bin, "orvik-remote-sim")), sim_exe)
        os.symlink(os.path.abspath(os.path.join(a.bin, "orvik-remote-agent")), serve_exe)
        self.sim = self.kids.start([sim_exe, "--addr", "127.0.0.1:0"], simlog)

        def sim_url():
            simlog.flush()
            with open(simlog.name) as f:
                first = f.readline()
            return first.split()[1] if first.startswith("orvik-remote-sim http") else None
        url = wait_for(sim_url, 20, "the stand-in service's address")
        self.sim_host, self.sim_port = url[len("http://"):].rsplit(":", 1)
        self.sim_port = int(self.sim_port)

        for i in range(SESSIONS):
            self.put_device("4100000%02d" % (i + 1), h264=(i % H264_EVERY == 0))
        self.put_device(SILENT_ID, h264=False)
        plain(self.sim_host, self.sim_port, "POST", "/_sim/bridge/config", {"any_handler": True})

        env = dict(os.environ)
        env["ORVIK_SEAM_OCR_HANG_WIDTH"] = str(HANG_WIDTH)
        env["ORVIK_SEAM_OCR_WORKER_IDLE_MS"] = str(OCR_IDLE_MS)
        env.pop("ORVIK_TOKEN", None)
        state = os.path.join(self.tmp, "state")
        self.agent_log = os.path.join(self.tmp, "serve.log")
        self.serve = self.kids.start([serve_exe, "serve", "--addr", "127.0.0.1:0",
                                      "--server", url, "--state", state, "--ocr", a.ocr,
                                      "--bridge", "ws://%s:%d/bridge/ws" % (self.sim_host, self.sim_port),
                                      "--bridge-id", "soak", "--bridge-token", "soak-secret"],
                                     open(self.agent_log, "w"), env=env)

        def state_file():
            try:
                with open(os.path.join(state, "orvik-remote-agent.json")) as f:
                    j = json.load(f)
                return j if j.get("token") and j.get("addr") else None
            except (OSError, ValueError):
                return None
        st = wait_for(state_file, 30, "serve's state file")
        host, port = st["addr"].rsplit(":", 1)
        self.api = Api(host, int(port), st["token"], self.tally)
        wait_for(lambda: (self.api.call("GET", "/healthz", route="GET /healthz") or [0])[0] == 200, 20, "serve up")
        log("sim", url, "serve", st["addr"], "pid", self.serve.pid, "tmp", self.tmp)

    def put_device(self, dev, h264):
        plain(self.sim_host, self.sim_port, "POST", "/_sim/devices",
              {"id": dev, "name": "Soak " + dev, "platform": "windows", "online": True, "passcode": PASSCODE,
               "w": SCREEN_W, "h": SCREEN_H, "iters": 10000, "fps": FPS, "h264": h264})

    def warm_up(self):
        """One session that starts what stays for the whole run (an OCR worker, the template
        store, the service's connection), then closes: the state to come back to at the end."""
        r = self.api.call("POST", "/sessions", {"device": SILENT_ID, "passcode": PASSCODE}, route="POST /sessions")
        if not r or r[0] != 200:
            raise RuntimeError("warm-up session did not open: %r" % (r,))
        sid = json.loads(r[2])["sid"]
        r = self.api.call("GET", "/sessions/%s/frame?timeout_ms=10000" % sid, route="GET frame")
        if not r or r[0] != 200:
            raise RuntimeError("warm-up session sent no frame: %r" % (r,))
        r = self.api.call("POST", "/sessions/%s/templates/%s" % (sid, TEMPLATE), {"x": 0, "y": 0, "w": 160, "h": 40},
                          route="POST templates")
        if not r or r[0] != 200:
            raise RuntimeError("template not stored: %r" % (r,))
        self.api.call("POST", "/sessions/%s/find-text" % sid, {"text": "OK"}, route="POST find-text")
        self.api.call("DELETE", "/sessions/" + sid, route="DELETE session")
        time.sleep(3)

    def sampler(self):
        with open(self.args.csv, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["t_s", "phase", "rss_kib", "fds", "threads", "children", "answers", "lost"])
            next_t = time.monotonic()
            while not self.sampler_stop.is_set():
                if self.serve.poll() is not None:
                    break
                try:
                    s = sample(self.serve.pid)
                except (OSError, KeyError, ValueError):
                    break
                s["t"] = round(now(), 1)
                s["phase"] = self.phase if self.samples else "baseline"
                self.samples.append(s)
                with self.tally.lock:
                    done, lost = self.tally.done, len(self.tally.lost)
                w.writerow([s["t"], s["phase"], s["rss_kib"], s["fds"], s["threads"], s["children"], done, lost])
                f.flush()
                next_t += SAMPLE_S
                self.sampler_stop.wait(max(0.0, next_t - time.monotonic()))

    def run(self):
        a = self.args
        self.start()
        self.warm_up()
        self.baseline = sample(self.serve.pid)
        log("baseline", self.baseline)
        self.sampler_stop = threading.Event()
        sampler = threading.Thread(target=self.sampler, daemon=True, name="sampler")
        sampler.start()

        self.phase = "load"
        load_s = a.minutes * 60.0
        t_load = now()
        for i in range(SESSIONS):
            ag = Agent(self, "4100000%02d" % (i + 1), h264=(i % H264_EVERY == 0))
            self.agents.append(ag)
            ag.start()

        faults = Faults(self)
        self.fault_log = faults.log
        kinds = Faults.KINDS
        warm = min(60.0, load_s * 0.12)
        quiet = min(60.0, load_s * 0.12)        # no new fault in the last stretch of the load
        span = max(1.0, load_s - warm - quiet)
        every = max(8.0, min(60.0, span / len(kinds)))
        schedule = []
        t, k = warm, 0
        while t <= warm + span:
            schedule.append((t, kinds[k % len(kinds)]))
            t += every
            k += 1
        log("load for %.0f s; %d faults, one every %.0f s" % (load_s, len(schedule), every))
        for t, name in schedule:
            while now() - t_load < t and self.running():
                time.sleep(min(1.0, t - (now() - t_load)))
            if not self.running():
                break
            faults.fire(name)
        end = t_load + load_s
        while now() < end and self.running():
            time.sleep(min(1.0, end - now()))
        if self.sim.poll() is not None:
            raise RuntimeError("the stand-in service ended during the run (status %s); the run proves nothing"
                               % self.sim.poll())

        # Close: load stops, waiting faults end, sessions are closed, serve settles.
        self.phase = "closing"
        self.stop.set()
        late = faults.join(DEADLINE_S + 30)
        for ag in self.agents:
            ag.join(DEADLINE_S + 10)
        stuck = [ag.name for ag in self.agents if ag.is_alive()] + late
        alive = self.serve.poll() is None
        if alive:
            r = self.api.call("GET", "/sessions", route="GET /sessions")
            if r and r[0] == 200:
                for sess in json.loads(r[2]).get("sessions", []):
                    if sess.get("state") == "live":
                        self.api.call("DELETE", "/sessions/" + sess["sid"], route="DELETE session")
        final = None
        settle_end = time.monotonic() + a.settle
        while alive and time.monotonic() < settle_end:
            final = sample(self.serve.pid)
            if final["fds"] <= self.baseline["fds"] and final["children"] <= self.baseline["children"]:
                break
            time.sleep(2)
            alive = self.serve.poll() is None
        alive = self.serve.poll() is None
        if alive:
            final = sample(self.serve.pid)
        self.phase = "end"
        self.sampler_stop.set()
        sampler.join(15)
        if final:
            self.samples.append(dict(final, t=round(now(), 1), phase="end"))
            with open(a.csv, "a", newline="") as f:
                csv.writer(f).writerow([round(now(), 1), "end", final["rss_kib"], final["fds"], final["threads"],
                                        final["children"], self.tally.done, len(self.tally.lost)])
        bridge = self.bridge_handshakes()
        return self.verdict(t_load, load_s, alive, final, stuck, faults, bridge)

    def running(self):
        return self.serve.poll() is None and self.sim.poll() is None

    def bridge_handshakes(self):
        try:
            ev = plain(self.sim_host, self.sim_port, "GET", "/_sim/bridge/events?kind=handshake&limit=100000")
            return sum(1 for e in ev.get("events", []) if e.get("status") == 101)
        except Exception:
            return -1

    def verdict(self, t_load, load_s, alive, final, stuck, faults, bridge):
        half = t_load + load_s / 2
        second = [s for s in self.samples if s["phase"] == "load" and s["t"] >= half]
        slopes = {k: slope_per_10min([(s["t"], s[k]) for s in second]) for k in ("rss_kib", "fds", "threads",
                                                                                   "children")}
        rss_mib = slopes["rss_kib"] / 1024.0
        by_code = collections.Counter()
        by_route = collections.defaultdict(collections.Counter)
        for (route, status), n in self.tally.codes.items():
            by_code[status] += n
            by_route[route][status] += n
        fivexx = {c: n for c, n in by_code.items() if c >= 500}
        bad5xx = {c: n for c, n in fivexx.items() if c not in LEGIT_5XX}
        fails = []
        # The heap grows to its working set over the first minutes (freed memory stays with the
        # process); the slope says something only when the second half starts after that.
        judged = load_s / 2 >= WARMUP_S
        if judged and rss_mib >= 1.0:
            fails.append("memory slope %.2f MiB/10 min >= 1" % rss_mib)
        if not final or final["fds"] > self.baseline["fds"]:
            fails.append("descriptors not back to baseline (%s > %d)" % (final and final["fds"], self.baseline["fds"]))
        if not final or final["children"] > self.baseline["children"]:
            fails.append("children not back to baseline (%s > %d)" % (final and final["children"],
                                                                       self.baseline["children"]))
        if self.tally.lost:
            fails.append("%d requests got no answer" % len(self.tally.lost))
        if bad5xx:
            fails.append("5xx that no fault explains: %s" % bad5xx)
        if not alive:
            fails.append("serve is dead (status %s)" % self.serve.poll())
        if stuck:
            fails.append("driver threads did not finish: %s" % stuck)
        if self.driver_errors:
            fails.append("driver errors: %s" % self.driver_errors[:5])
        peak = max((s["rss_kib"] for s in self.samples), default=0)
        v = {
            "minutes": self.args.minutes,
            "sessions": SESSIONS, "h264_sessions": len([a for a in self.agents if a.h264]),
            "session_opens": sum(a.opened for a in self.agents),
            "answers": self.tally.done,
            "lost": self.tally.lost,
            "status_counts": {str(k): v for k, v in sorted(by_code.items())},
            "5xx_by_route": {r: {str(c): n for c, n in sorted(cs.items()) if c >= 500}
                             for r, cs in sorted(by_route.items()) if any(c >= 500 for c in cs)},
            "error_examples": {"%s %d" % k: b for k, b in sorted(self.tally.examples.items())},
            "by_route": {r: {str(c): n for c, n in sorted(cs.items())} for r, cs in sorted(by_route.items())},
            "memory_slope_judged": judged,
            "slope_second_half_per_10min": {"rss_mib": round(rss_mib, 3), "fds": round(slopes["fds"], 2),
                                            "threads": round(slopes["threads"], 2),
                                            "children": round(slopes["children"], 2)},
            "baseline": self.baseline, "final": final, "peak_rss_kib": peak,
            "faults": collections.Counter(n for _, n in faults.log),
            "bridge_connections": bridge,
            "serve_alive": alive,
            "failures": fails,
            "ok": not fails,
        }
        return v


def table(v):
    """The verdict as a Markdown table."""
    sl, b, f = v["slope_second_half_per_10min"], v["baseline"], v["final"] or {}
    mem_limit = "< 1 MiB" if v["memory_slope_judged"] else "not judged (second half before warm-up ends)"
    five = ", ".join("%s: %d" % (c, n) for c, n in v["status_counts"].items() if int(c) >= 500) or "none"
    rows = [
        ("run", "%g min, %d sessions (%d H.264), %d answers, %d session opens" % (
            v["minutes"], v["sessions"], v["h264_sessions"], v["answers"], v["session_opens"]), "", ""),
        ("faults injected", ", ".join("%s %d" % kv for kv in v["faults"].items()), "", ""),
        ("RSS slope, second half, per 10 min", "%.2f MiB" % sl["rss_mib"], mem_limit,
         "" if not v["memory_slope_judged"] else ("ok" if sl["rss_mib"] < 1 else "FAIL")),
        ("RSS baseline / peak / end", "%.1f / %.1f / %.1f MiB" % (b["rss_kib"] / 1024, v["peak_rss_kib"] / 1024,
                                                                  f.get("rss_kib", 0) / 1024), "", ""),
        ("descriptors slope / baseline / end", "%.1f / %d / %s" % (sl["fds"], b["fds"], f.get("fds")),
         "end <= baseline", "ok" if f and f["fds"] <= b["fds"] else "FAIL"),
        ("threads slope / baseline / end", "%.1f / %d / %s" % (sl["threads"], b["threads"], f.get("threads")), "", ""),
        ("children slope / baseline / end", "%.1f / %d / %s" % (sl["children"], b["children"], f.get("children")),
         "end <= baseline", "ok" if f and f["children"] <= b["children"] else "FAIL"),
        ("5xx answers", five, "502/503/504 only", "ok" if not any(int(c) >= 500 and int(c) not in LEGIT_5XX
                                                                 for c in v["status_counts"]) else "FAIL"),
        ("requests without an answer (deadline %.0f s)" % DEADLINE_S, str(len(v["lost"])), "0",
         "ok" if not v["lost"] else "FAIL"),
        ("serve alive at the end", "yes" if v["serve_alive"] else "no", "yes", "ok" if v["serve_alive"] else "FAIL"),
        ("bridge connections made", str(v["bridge_connections"]), "", ""),
    ]
    out = ["| figure | value | limit | verdict |", "| --- | --- | --- | --- |"]
    out += ["| %s | %s | %s | %s |" % r for r in rows]
    return "\n".join(out)


def plot(csv_path, png, faults_log):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rows = list(csv.DictReader(open(csv_path)))
    t = [float(r["t_s"]) / 60 for r in rows]
    series = [("rss_kib", "RSS (MiB)", 1 / 1024), ("fds", "descriptors", 1), ("threads", "threads", 1),
              ("children", "child processes", 1)]
    fig, axes = plt.subplots(len(series), 1, figsize=(9, 8), sharex=True)
    for ax, (k, label, scale) in zip(axes, series):
        ax.plot(t, [float(r[k]) * scale for r in rows], marker=".", linewidth=1)
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
        for ft, _ in faults_log:
            ax.axvline(ft / 60, color="red", alpha=0.15, linewidth=1)
    axes[-1].set_xlabel("minutes (red lines: injected faults)")
    fig.suptitle("serve under 20 sessions of load with faults")
    fig.tight_layout()
    fig.savefig(png, dpi=80)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("minutes", type=float, nargs="?", default=30.0)
    p.add_argument("--bin", required=True)
    p.add_argument("--csv", default="soak.csv")
    p.add_argument("--png", default="")
    p.add_argument("--json", default="")
    p.add_argument("--ocr", default="builtin:eng")
    p.add_argument("--settle", type=float, default=60.0, help="seconds allowed to return to the baseline")
    p.add_argument("--keep", action="store_true", help="keep the logs of a passing run")
    args = p.parse_args()

    soak = Soak(args)

    def on_signal(sig, _frame):
        raise SystemExit(128 + sig)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        v = soak.run()
    except SystemExit:
        raise
    except Exception as e:
        log("soak could not run:", repr(e))
        v = None
    finally:
        soak.stop.set()
        soak.kids.end_all()
    if v is None:
        if soak.tmp:
            print("logs kept in", soak.tmp)
        return 2
    if args.png:
        try:
            plot(args.csv, args.png, soak.fault_log)
        except Exception as e:
            log("no plot:", repr(e))
    print(json.dumps(v, indent=2, default=str))
    print()
    print(table(v))
    print()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(v, f, indent=2, default=str)
    if soak.tmp:
        if v["ok"] and not args.keep:
            shutil.rmtree(soak.tmp, ignore_errors=True)
        else:
            print("logs kept in", soak.tmp)
    print("VERDICT:", "PASS" if v["ok"] else "FAIL " + "; ".join(v["failures"]), flush=True)
    return 0 if v["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
