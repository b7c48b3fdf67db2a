#!/usr/bin/python3
"""Runs the task suite on a running desktop: per task a fresh HOME and fresh applications, the
policy, then the checker, which reads side effects only (files, folders, the clipboard, what
the local web server received, the calculator's display through the accessibility tree).

Started by run.sh, which owns the desktop, the stand-in, `serve` and Chromium; this program
owns what lives for one task. Each policy is one long-lived process that reads a task per
line on its standard input and answers one JSON line; the null policy does nothing.
"""
import argparse
import glob
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages as pages_mod  # noqa: E402

TASK_LIMIT_S = 90          # a policy that takes longer fails the task
APP_START_LIMIT_S = 15


# ---------------------------------------------------------------- tasks and parameters

def load_tasks(names):
    files = sorted(glob.glob(os.path.join(HERE, "*.json")))
    tasks = [json.load(open(f, encoding="utf-8")) for f in files]
    if names:
        by_id = {t["id"]: t for t in tasks}
        missing = [n for n in names if n not in by_id]
        if missing:
            sys.exit("unknown task(s): " + ", ".join(missing))
        tasks = [by_id[n] for n in names]
    return tasks


def draw_params(task, seed):
    """Draws the task's parameters from the seed, then evaluates the derived values."""
    rng = random.Random(f"{seed}:{task['id']}")
    values = {}
    for name, kind in task.get("params", {}).items():
        if "int" in kind:
            lo, hi = kind["int"]
            values[name] = rng.randint(lo, hi)
        elif "choice" in kind:
            values[name] = rng.choice(kind["choice"])
        elif "sample" in kind:
            pool, k = kind["sample"]
            values[name] = rng.sample(pool, k)
        else:
            raise ValueError(f"{task['id']}: parameter {name} has no kind")
    for name, expr in task.get("derive", {}).items():
        # one namespace, so that comprehensions see the parameters too
        ns = dict(values, __builtins__={}, len=len, str=str, sorted=sorted, round=round,
                  fmt=lambda x: ("%.10g" % x), join="\n".join, items=dict(pages_mod.ITEMS))
        values[name] = eval(expr, ns)  # noqa: S307 (our own task files)
    return values


def subst(obj, values):
    """Replaces ${name} in every string."""
    if isinstance(obj, str):
        return re.sub(r"\$\{(\w+)\}",
                      lambda m: str(values[m.group(1)]) if m.group(1) in values else m.group(0), obj)
    if isinstance(obj, list):
        return [subst(x, values) for x in obj]
    if isinstance(obj, dict):
        return {k: subst(v, values) for k, v in obj.items()}
    return obj


# ---------------------------------------------------------------- the desktop

class Desktop:
    def __init__(self, script, folder, chromium_cdp):
        self.script = script
        self.dir = folder
        self.env = dict(os.environ)
        with open(os.path.join(folder, "desktop.env"), encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if "=" in line and not line.startswith("#"):
                    k, v = line.split("=", 1)
                    self.env[k] = v
        self.env.pop("NO_AT_BRIDGE", None)
        self.cdp = chromium_cdp
        self.groups = []

    def home_env(self, home):
        return ["env", f"HOME={home}", f"XDG_CONFIG_HOME={home}/.config",
                f"XDG_CACHE_HOME={home}/.cache", f"XDG_DATA_HOME={home}/.local/share",
                f"XDG_STATE_HOME={home}/.local/state"]

    def focus(self, wid):
        """Gives the window the keyboard focus, as when a user starts an application, and
        checks that it has it (a window that just closed may hand the focus elsewhere)."""
        for _ in range(20):
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=self.env,
                           capture_output=True, timeout=5)
            got = subprocess.run(["xdotool", "getwindowfocus"], env=self.env, capture_output=True,
                                 text=True, timeout=5).stdout.strip()
            act = subprocess.run(["xdotool", "getactivewindow"], env=self.env, capture_output=True,
                                 text=True, timeout=5).stdout.strip()
            if act == wid and got:
                return
            time.sleep(0.1)
        raise RuntimeError(f"window {wid} does not take the focus")

    def start(self, prog, args, home, window_class, tree=True, place=None):
        out = subprocess.run([self.script, "run", self.dir, "--", *self.home_env(home), prog, *args],
                             capture_output=True, text=True, timeout=20, cwd=home)
        if out.returncode != 0:
            raise RuntimeError(f"could not start {prog}: {out.stderr.strip()}")
        self.groups.append(int(out.stdout.strip().splitlines()[-1]))
        if window_class:
            w = subprocess.run([self.script, "wait", self.dir, window_class, str(APP_START_LIMIT_S)],
                               capture_output=True, text=True, timeout=APP_START_LIMIT_S + 5)
            if w.returncode != 0:
                raise RuntimeError(f"{prog}: no {window_class} window within {APP_START_LIMIT_S} s")
            wid = w.stdout.strip().splitlines()[-1]
            if place:
                x, y, pw, ph = place
                subprocess.run(["xdotool", "windowsize", "--sync", wid, str(pw), str(ph),
                                "windowmove", "--sync", wid, str(x), str(y)], env=self.env,
                               capture_output=True, timeout=10)
            self.focus(wid)
            # ready when its window is in the accessibility tree, as a user would see it drawn
            if tree and subprocess.run(["/usr/bin/python3", "-W", "ignore", os.path.join(HERE, "atspi.py"),
                                        "--ready", prog, str(APP_START_LIMIT_S)], env=self.env,
                                       capture_output=True, timeout=APP_START_LIMIT_S + 5).returncode:
                raise RuntimeError(f"{prog}: its window is not in the accessibility tree")

    def stop_task_apps(self):
        """Ends the applications this task started (their process groups), nothing else."""
        for g in self.groups:
            try:
                os.killpg(g, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.time() + 3
        for g in self.groups:
            while time.time() < deadline:
                try:
                    os.killpg(g, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            try:
                os.killpg(g, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.groups = []

    def browse(self, url):
        """Resets the browser: one fresh tab on url, every other tab closed (DevTools HTTP)."""
        if not self.cdp:
            raise RuntimeError("no browser on this desktop")
        deadline = time.time() + 10
        while True:  # DevTools answers a little after Chromium wrote its port
            try:
                urllib.request.urlopen(f"{self.cdp}/json/version", timeout=2).read()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        req = urllib.request.Request(f"{self.cdp}/json/new?{url}", method="PUT")
        new = json.load(urllib.request.urlopen(req, timeout=5))
        for t in json.load(urllib.request.urlopen(f"{self.cdp}/json/list", timeout=5)):
            if t.get("type") == "page" and t["id"] != new["id"]:
                urllib.request.urlopen(f"{self.cdp}/json/close/{t['id']}", timeout=5).read()
        urllib.request.urlopen(f"{self.cdp}/json/activate/{new['id']}", timeout=5).read()
        # the browser's window back on top of whatever a task before left
        wid = subprocess.run([self.script, "wait", self.dir, "chromium", "5"], capture_output=True,
                             text=True, timeout=10).stdout.split()
        if wid:
            self.focus(wid[-1])
        # Wait until the page has loaded (its title is known) before the policy looks.
        deadline = time.time() + 10
        while time.time() < deadline:
            for t in json.load(urllib.request.urlopen(f"{self.cdp}/json/list", timeout=5)):
                if t["id"] == new["id"] and t.get("url", "").startswith(url) and t.get("title") \
                        and not t["title"].startswith("127.0.0.1"):
                    time.sleep(0.5)  # the page laid out and its tree published, as a user sees it
                    return
            time.sleep(0.1)
        raise RuntimeError(f"the browser did not load {url}")

    def clipboard(self):
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                             capture_output=True, timeout=5)
        return out.stdout.decode("utf-8", "replace") if out.returncode == 0 else None

    def atspi(self, *args):
        out = subprocess.run(["/usr/bin/python3", "-W", "ignore", os.path.join(HERE, "atspi.py"), *args],
                             env=self.env, capture_output=True, text=True, timeout=20)
        return out.stdout


# ---------------------------------------------------------------- set-up and checks

GTK_SETTINGS = "[Settings]\ngtk-cursor-blink=false\ngtk-enable-animations=false\n"


def fresh_home(root, task_id):
    home = os.path.join(root, task_id)
    shutil.rmtree(home, ignore_errors=True)
    for d in (".config/gtk-3.0", ".config/gtk-2.0", ".cache", ".local/share", ".local/state"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    # No blinking caret: a focused text field would never let the screen settle.
    with open(os.path.join(home, ".config/gtk-3.0/settings.ini"), "w") as f:
        f.write(GTK_SETTINGS)
    with open(os.path.join(home, ".gtkrc-2.0"), "w") as f:
        f.write("gtk-cursor-blink = 0\n")
    # pcmanfm: no desktop icons, no questions about executable files, plain list view
    os.makedirs(os.path.join(home, ".config/libfm"), exist_ok=True)
    with open(os.path.join(home, ".config/libfm/libfm.conf"), "w") as f:
        f.write("[config]\nsingle_click=0\nconfirm_del=1\nquick_exec=1\n")
    os.makedirs(os.path.join(home, ".config/pcmanfm/default"), exist_ok=True)
    with open(os.path.join(home, ".config/pcmanfm/default/pcmanfm.conf"), "w") as f:
        # the detailed list: its rows are in the accessibility tree, the icon view's are not
        f.write("[ui]\nview_mode=list\nshow_hidden=0\n")
    return home


def expand(path, home):
    return os.path.join(home, path[2:]) if path.startswith("~/") else os.path.join(home, path)


def run_setup(task, home, desk, web):
    web.reset()
    for step in task.get("setup", []):
        if "dir" in step:
            os.makedirs(expand(step["dir"], home), exist_ok=True)
        elif "file" in step:
            p = expand(step["file"], home)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w", encoding="utf-8") as f:
                f.write(step["text"])
        elif "start" in step:
            args = [expand(a, home) if a.startswith("~/") else a for a in step.get("args", [])]
            desk.start(step["start"], args, home, step.get("window"), step.get("tree", True),
                       step.get("place"))
            if step.get("settle_s"):
                time.sleep(step["settle_s"])
        elif "browse" in step:
            desk.browse(web.url + step["browse"])
        else:
            raise ValueError(f"unknown set-up step {step}")


def norm_text(s):
    lines = [ln.rstrip() for ln in s.replace("\r\n", "\n").split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return "\n".join(lines)


def check(task, home, desk, web, answer):
    """Every check of the task must hold. Returns (ok, why)."""
    for c in task["check"]:
        if "file" in c:
            p = expand(c["file"], home)
            try:
                got = open(p, "rb").read().decode("utf-8")
            except (OSError, UnicodeDecodeError) as e:
                return False, f"{c['file']}: {e.__class__.__name__}"
            if norm_text(got) != norm_text(c["text"]):
                return False, f"{c['file']}: {got[:80]!r} != {c['text'][:80]!r}"
        elif "missing" in c:
            if os.path.exists(expand(c["missing"], home)):
                return False, f"{c['missing']} still exists"
        elif "listing" in c:
            d = expand(c["listing"], home)
            try:
                got = sorted(n + ("/" if os.path.isdir(os.path.join(d, n)) else "")
                             for n in os.listdir(d) if not n.startswith("."))
            except OSError as e:
                return False, f"{c['listing']}: {e.__class__.__name__}"
            if got != sorted(c["names"]):
                return False, f"{c['listing']}: {got} != {sorted(c['names'])}"
        elif "clipboard" in c:
            got = desk.clipboard()
            if got is None or got.strip() != str(c["clipboard"]).strip():
                return False, f"clipboard {got!r} != {c['clipboard']!r}"
        elif "request" in c:
            want = c["request"]
            last = web.last()
            if not last or last["path"] != want["path"]:
                return False, f"last request {last}"
            for k, v in want["form"].items():
                if last["form"].get(k, "").strip() != str(v):
                    return False, f"field {k}: {last['form'].get(k)!r} != {v!r}"
            extra = set(last["form"]) - set(want["form"])
            if extra:
                return False, f"unexpected fields {sorted(extra)}"
        elif "display" in c:
            got = display_text(desk, c["display"]["app"])
            if got is None or got.strip() != str(c["display"]["text"]):
                return False, f"display {got!r} != {c['display']['text']!r}"
        elif "answer" in c:
            if not answer or not re.search(c["answer"], answer, re.I):
                return False, f"answer {answer!r}"
        else:
            return False, f"unknown check {c}"
    return True, ""


def display_text(desk, app):
    """The calculator's display: the text of its showing text field (accessibility tree)."""
    out = desk.atspi("--display", app)
    return out.rstrip("\n") if out else None


# ---------------------------------------------------------------- policies

class Policy:
    """A long-lived policy process: one task per line in, one answer per line out."""

    def __init__(self, name, argv, env):
        self.name = name
        self.argv = argv
        self.env = env
        self.proc = None

    def ensure(self):
        if self.proc is None or self.proc.poll() is not None:
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         env=self.env, text=True, bufsize=1, start_new_session=True)

    def run(self, task):
        self.ensure()
        self.proc.stdin.write(json.dumps(task) + "\n")
        self.proc.stdin.flush()
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        if not sel.select(TASK_LIMIT_S):
            self.close()
            return {"error": f"no answer within {TASK_LIMIT_S} s", "calls": 0, "image_bytes": 0}
        line = self.proc.stdout.readline()
        if not line:
            self.close()
            return {"error": "the policy ended", "calls": 0, "image_bytes": 0}
        return json.loads(line)

    def close(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(10)
            except Exception:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None


class NullPolicy:
    name = "null"

    def run(self, task):
        return {"calls": 0, "image_bytes": 0, "seconds": 0.0}

    def close(self):
        pass


def make_policy(name, env):
    if name == "null":
        return NullPolicy()
    if name == "http":
        return Policy(name, [sys.executable, os.path.join(HERE, "http_policy.py")], env)
    if name == "direct":
        return Policy(name, ["/usr/bin/python3", "-W", "ignore", os.path.join(HERE, "direct_policy.py")], env)
    if name == "mcp":
        return Policy(name, ["node", os.path.join(HERE, "mcp_policy.mjs")], env)
    raise SystemExit(f"unknown policy {name}")


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--policy", action="append", default=[])
    ap.add_argument("--out")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--desktop", required=True)
    ap.add_argument("--desktop-script", required=True)
    ap.add_argument("--cdp", default="")
    ap.add_argument("--homes", required=True)
    ap.add_argument("--strict", action="store_true",
                    help="exit 1 unless the null policy fails every task and the others pass every task")
    ap.add_argument("--min-pass", type=int, default=None,
                    help="with --strict: the scripted policies need at least this many tasks (default: all)")
    ap.add_argument("tasks", nargs="*")
    a = ap.parse_args()

    tasks = load_tasks(a.tasks)
    desk = Desktop(a.desktop_script, a.desktop, a.cdp)
    web = pages_mod.Pages()
    out = open(a.out, "a", encoding="utf-8") if a.out else None
    policies = a.policy or ["http"]
    summary = []
    held = True
    print(f"{'task':<28} {'policy':<6} {'ok':<4} {'calls':>5} {'seconds':>8} {'image_bytes':>11}  note",
          flush=True)
    for pname in policies:
        pol = make_policy(pname, dict(desk.env, ORVIK_TASKS_WEB=web.url))
        ok_count, rows = 0, []
        for task in tasks:
            values = draw_params(task, a.seed)
            t = subst(task, values)
            home = fresh_home(a.homes, t["id"])
            note = ""
            try:
                run_setup(t, home, desk, web)
                t_policy = {"id": t["id"], "instruction": t["instruction"], "home": home,
                            "solution": t.get("solution", []), "web": web.url}
                ans = pol.run(t_policy)
                if ans.get("error"):
                    note = "policy: " + ans["error"]
                success, why = check(t, home, desk, web, ans.get("answer"))
                if not success:
                    note = f"{note} | {why}" if note else why
            except Exception as e:  # a task whose set-up failed counts as failed, with the reason
                ans, success, note = {"calls": 0, "image_bytes": 0}, False, f"set-up: {e}"
            finally:
                desk.stop_task_apps()
            rec = {"task": t["id"], "policy": pname, "success": success,
                   "calls": ans.get("calls", 0), "seconds": round(ans.get("seconds", 0.0), 2),
                   "image_bytes": ans.get("image_bytes", 0)}
            rows.append(rec)
            ok_count += success
            print(f"{rec['task']:<28} {pname:<6} {'yes' if success else 'no':<4} {rec['calls']:>5} "
                  f"{rec['seconds']:>8.2f} {rec['image_bytes']:>11}  {note[:400]}", flush=True)
            if out:
                out.write(json.dumps(rec) + "\n")
                out.flush()
        pol.close()
        need = len(tasks) if a.min_pass is None else min(a.min_pass, len(tasks))
        held &= ok_count == 0 if pname == "null" else ok_count >= need
        secs = sorted(r["seconds"] for r in rows)
        calls = sorted(r["calls"] for r in rows)
        med = lambda v: v[len(v) // 2] if v else 0  # noqa: E731
        summary.append(f"{pname}: {ok_count}/{len(tasks)} tasks, calls median {med(calls)} worst "
                       f"{calls[-1] if calls else 0}, seconds median {med(secs):.2f} worst "
                       f"{secs[-1] if secs else 0:.2f}")
    web.close()
    for line in summary:
        print(line)
    if out:
        out.write(json.dumps({"summary": summary}) + "\n")
        out.close()
    if a.strict and not held:
        sys.exit(1)


if __name__ == "__main__":
    main()
