#!/usr/bin/python3
"""The grounding score: how often a name lands inside its element.

Ground truth is the accessibility tree read here, independently of the program: every element
that has a name, is showing, lies on the screen and is not covered by another application's
window. Names that more than one element carries are left out (a point cannot be right for
both). For each name `probe` is asked once per engine; a layer hits when its point lies inside
the element's box. Layers: the element layer (the device's element tree) and the text layer
(recognition with the built-in engine, and with the tesseract command).

Names that are not drawn at all (a toolbar button that shows only an icon) cannot be read by
any text engine, so the text layer is also scored over the drawn names only: a name counts as
drawn when the tesseract command, run here on the element's box cut from a screenshot of the
desktop (grey, enlarged 3x, as one line, as a block and as sparse text; a one-character name
also as one character), reads at least 60 % of the name's characters in order (a name of one
or two characters: the name itself). The check leans toward "drawn": a name it misses is
left out only if no reading finds it, and every name left out is printed with what was read
and its cut-outs kept beside the screenshot, so that a person can look.

Started by grounding.sh, which owns the desktop, the stand-in and one `serve` per engine.
"""
import argparse
import difflib
import json
import os
import subprocess
import sys
import re
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import atspi  # noqa: E402
import pages as pages_mod  # noqa: E402
import runner  # noqa: E402

W, H = 1280, 800
MAX_NAME = 60  # longer names are paragraphs, not targets

# Two rounds so that no window covers another: the small applications side by side, then the
# browser alone (it fills the screen in kiosk mode).
ROUNDS = [
    {"apps": [("galculator", [], "galculator", (0, 0, 360, 400)),
              ("mousepad", ["~/notes.txt"], "mousepad", (370, 0, 560, 400)),
              ("pcmanfm", ["~/docs"], "pcmanfm", (0, 420, 760, 380))],
     "files": {"notes.txt": "Shopping list\nMilk and bread\n", "docs/plan.txt": "x\n",
               "docs/report.txt": "x\n", "docs/photo.png": "x\n"}},
    {"browse": "/table"},
    {"browse": "/form"},
]


def truth(env_apps):
    """Named, showing, on-screen elements of the given applications, and how often each name occurs."""
    items, count = [], {}
    doc_depth = None  # the browser: only its page counts (kiosk mode hides its own controls)
    for n in atspi.walk():
        if n["app"].lower() not in env_apps:
            continue
        if n["app"].lower() == "chromium":
            if doc_depth is not None and n["depth"] <= doc_depth:
                doc_depth = None
            if n["role"] == "document web" and "showing" in n["states"]:
                doc_depth = n["depth"]
                continue
            if doc_depth is None:
                continue
        name = " ".join((n["name"] or "").split())
        b = n["box"]
        if not name or "showing" not in n["states"] or not b:
            continue
        x, y, w, h = b
        if w <= 1 or h <= 1 or x < 0 or y < 0 or x + w > W or y + h > H:
            continue
        if n["role"] in ("frame", "application", "window", "document web", "panel", "filler",
                         "scroll pane", "viewport", "page tab list"):
            continue  # containers: their box is a window, not a target
        items.append({"name": name, "role": n["role"], "box": [x, y, w, h], "app": n["app"]})
        count[name.lower()] = count.get(name.lower(), 0) + 1
    return [i for i in items if count[i["name"].lower()] == 1 and len(i["name"]) <= MAX_NAME]


def grab(path, env):
    """A screenshot of the whole desktop (PNG), taken beside the program, not through it."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", f"{W}x{H}",
                    "-i", env["DISPLAY"], "-frames:v", "1", path], env=env, check=True, timeout=30,
                   capture_output=True)


def plain(s):
    """A name as a person reads it, for comparing: mnemonic markers, a trailing ellipsis and
    blanks dropped, lower case, and the horizontal strokes that a reading confuses ("=", "-",
    dashes, "_") taken as one."""
    s = s.replace("\u2026", "...").replace("_", "").lower()
    s = re.sub(r"\.\.\.$", "", s.strip())
    s = re.sub("[=\u2010-\u2015]", "-", s)
    return "".join(s.split())


def reads_name(name, text):
    n, t = plain(name), plain(text)
    if not n or not t:
        return False
    if len(n) <= 2:
        return n in t
    matched = sum(b.size for b in difflib.SequenceMatcher(None, n, t, autojunk=False).get_matching_blocks())
    return matched >= 0.6 * len(n)


def drawn(shot, box, name, folder, idx):
    """Whether the name is drawn inside its box: the tesseract command on the cut-out, grey and
    enlarged 3x, once as it is and once without its edges (a button's frame beside a lone
    character makes the reading give up)."""
    x, y, w, h = box
    psms = ["7", "6", "11"] + (["10"] if len(plain(name)) == 1 else [])
    reads = []
    inset = max(0, min(6, w // 8, h // 6))
    for i, (cx, cy, cw, ch) in enumerate([(x + inset, y + inset, w - 2 * inset, h - 2 * inset), (x, y, w, h)]):
        crop = os.path.join(folder, f"{idx:03d}-{i}.png")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", shot, "-vf",
                        f"crop={cw}:{ch}:{cx}:{cy},scale=iw*3:ih*3:flags=lanczos,format=gray", "-frames:v", "1",
                        crop], check=True, timeout=30, capture_output=True)
        for psm in psms:
            r = subprocess.run(["tesseract", crop, "stdout", "-l", "eng", "--psm", psm], capture_output=True,
                               text=True, timeout=60, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
            text = " ".join(r.stdout.split())
            reads.append(text)
            if reads_name(name, text):
                return True, text
    # A name of symbols only ("-", "."): the reading often gives nothing for a lone stroke, so
    # a mark of glyph size alone in the middle of the box (inside its frame) counts as drawn.
    if not any(c.isalnum() for c in name) and len(name) <= 3 and mark_inside(shot, box):
        return True, "(a mark of glyph size)"
    return False, " | ".join(reads)


def mark_inside(shot, box):
    """Ink of glyph size, and nothing else, in the box without its outer quarter on each side."""
    x, y, w, h = box
    ix, iy = w // 4, h // 4
    cw, ch = w - 2 * ix, h - 2 * iy
    if cw < 3 or ch < 3:
        return False
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", shot, "-vf",
                          f"crop={cw}:{ch}:{x + ix}:{y + iy},format=gray", "-frames:v", "1", "-f", "rawvideo", "-"],
                         check=True, timeout=30, capture_output=True).stdout
    if len(raw) != cw * ch:
        return False
    ground = sorted(raw)[len(raw) // 2]
    ink = [(i % cw, i // cw) for i, v in enumerate(raw) if abs(v - ground) > 48]
    if len(ink) < 3:
        return False
    xs, ys = [p[0] for p in ink], [p[1] for p in ink]
    return max(xs) - min(xs) < min(cw, 24) and max(ys) - min(ys) < min(ch, 24) and min(xs) > 0 and min(ys) > 0 \
        and max(xs) < cw - 1 and max(ys) < ch - 1


def inside(x, y, box):
    bx, by, bw, bh = box
    return bx <= x < bx + bw and by <= y < by + bh


class Agent:
    def __init__(self, addr, token, device, passcode):
        self.base, self.token = "http://" + addr, token
        self.sid = self.req("POST", "/sessions", {"device": device, "passcode": passcode})["sid"]

    def req(self, method, path, body=None):
        r = urllib.request.Request(self.base + path, method=method,
                                   data=json.dumps(body).encode() if body is not None else None,
                                   headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(r, timeout=60) as resp:
            return json.loads(resp.read() or b"{}")

    def frame(self, path):
        r = urllib.request.Request(f"{self.base}/sessions/{self.sid}/frame",
                                   headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(r, timeout=60) as resp, open(path, "wb") as f:
            f.write(resp.read())

    def probe(self, name):
        return self.req("POST", f"/sessions/{self.sid}/probe", {"text": name, "exact": True})

    def settle(self):
        self.req("POST", f"/sessions/{self.sid}/wait", {"settle_ms": 500, "timeout_ms": 5000})

    def close(self):
        self.req("DELETE", f"/sessions/{self.sid}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--desktop", required=True)
    ap.add_argument("--desktop-script", required=True)
    ap.add_argument("--cdp", default="")
    ap.add_argument("--home", required=True)
    ap.add_argument("--engine", action="append", default=[],
                    help="NAME=ADDR,TOKEN for a serve that uses that engine")
    a = ap.parse_args()

    desk = runner.Desktop(a.desktop_script, a.desktop, a.cdp)
    web = pages_mod.Pages()
    engines = []
    for named in a.engine:
        name, rest = named.split("=", 1)
        addr, token = rest.split(",", 1)
        engines.append((name, Agent(addr, token, os.environ["ORVIK_DEVICE"], os.environ["ORVIK_PASSCODE"])))

    tally = {}   # (layer, engine) -> [hits, total]
    drawn_tally = {}  # the same over the names that are drawn
    misses = []
    undrawn = []
    shots = os.path.join(a.home, "shots")
    os.makedirs(shots, exist_ok=True)
    n_items = 0
    for rnd in ROUNDS:
        home = runner.fresh_home(a.home, "round")
        for rel, text in rnd.get("files", {}).items():
            p = os.path.join(home, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
        apps = set()
        try:
            if "browse" in rnd:
                desk.browse(web.url + rnd["browse"])
                apps.add("chromium")
            for prog, args, cls, (x, y, w, h) in rnd.get("apps", []):
                desk.start(prog, [runner.expand(v, home) if v.startswith("~/") else v for v in args], home, cls)
                wid = subprocess.run([a.desktop_script, "wait", a.desktop, cls, "5"], capture_output=True,
                                     text=True).stdout.split()[-1]
                subprocess.run(["xdotool", "windowsize", "--sync", wid, str(w), str(h),
                                "windowmove", "--sync", wid, str(x), str(y), "windowactivate", wid],
                               env=desk.env, capture_output=True, timeout=10)
                apps.add(prog)
            time.sleep(1.0)
            for _, ag in engines:
                ag.settle()
            gt = truth(apps)
            shot = os.path.join(shots, f"round{ROUNDS.index(rnd)}.png")
            grab(shot, desk.env)
            # The frame the engines read (the device's JPEG), beside the display's own pixels.
            engines[0][1].frame(os.path.join(shots, f"round{ROUNDS.index(rnd)}.jpg"))
            for item in gt:
                n_items += 1
                item["drawn"], item["drawn_read"] = drawn(shot, item["box"], item["name"], shots, n_items)
                if not item["drawn"]:
                    undrawn.append(dict(item, crop=os.path.join(shots, f"{n_items:03d}-1.png")))
                for ename, ag in engines:
                    ans = ag.probe(item["name"])
                    for layer in ans.get("layers", []):
                        lname = {"struct": "element", "text": "text"}.get(layer["layer"])
                        if lname is None:
                            continue
                        key = (lname, "atspi" if lname == "element" else ename)
                        if lname == "element" and ename != engines[0][0]:
                            continue  # the element layer does not depend on the engine
                        t = tally.setdefault(key, [0, 0])
                        t[1] += 1
                        hit = layer.get("found") and inside(layer.get("x", 0), layer.get("y", 0), item["box"])
                        if hit:
                            t[0] += 1
                        if lname == "text" and item["drawn"]:
                            d = drawn_tally.setdefault(key, [0, 0])
                            d[1] += 1
                            d[0] += 1 if hit else 0
                        if not hit:
                            misses.append({"layer": key[0], "engine": key[1], "name": item["name"],
                                           "drawn": item["drawn"],
                                           "role": item["role"], "box": item["box"],
                                           "read": (layer.get("extra") or {}).get("matched", ""),
                                           "found": bool(layer.get("found")),
                                           "at": [layer.get("x", 0), layer.get("y", 0)]})
        finally:
            desk.stop_task_apps()
    for _, ag in engines:
        ag.close()
    web.close()

    print("misses (layer, engine, name, role, box -> found point / what was read):")
    for m in misses:
        where = f"({m['at'][0]},{m['at'][1]}) read {m['read']!r}" if m["found"] else "not found"
        mark = "" if m["drawn"] else " (not drawn)"
        print(f"  {m['layer']:<7} {m['engine']:<8} {m['name']!r:<40} {m['role']:<14} {m['box']} -> {where}{mark}")
    print()
    print("names not drawn (left out of the text layer's drawn total; cut-out, what was read):")
    for u in undrawn:
        print(f"  {u['name']!r:<40} {u['role']:<14} {u['box']} {u['crop']} read {u['drawn_read']!r}")
    print()
    print(f"{'layer':<8} {'engine':<9} {'hits':>5} {'total':>6} {'share':>7}   drawn names: hits, total, share")
    out = open(a.out, "a") if a.out else None
    for (layer, eng), (hits, total) in sorted(tally.items()):
        line = f"{layer:<8} {eng:<9} {hits:>5} {total:>6} {100.0 * hits / max(total, 1):>6.1f}%"
        rec = {"layer": layer, "engine": eng, "hits": hits, "total": total}
        if (layer, eng) in drawn_tally:
            dh, dt = drawn_tally[(layer, eng)]
            line += f"   {dh:>5} {dt:>6} {100.0 * dh / max(dt, 1):>6.1f}%"
            rec.update({"drawn_hits": dh, "drawn_total": dt})
        print(line)
        if out:
            out.write(json.dumps(rec) + "\n")
    if out:
        out.close()


if __name__ == "__main__":
    main()
