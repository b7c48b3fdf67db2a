#!/usr/bin/python3
"""A reference policy that bypasses the program: it plays the same solutions straight on the
desktop with xdotool and the accessibility tree. It shows that every task can be done and
that its checker accepts it when done; the benchmark figures come from the mcp and http
policies. Screen text is read from the accessibility tree, so the terminal task is out of its
reach (a terminal has no tree).

Environment: the desktop's (DISPLAY, DBUS_SESSION_BUS_ADDRESS).
"""
import subprocess
import time

import atspi
import policy

KEYS = {"ControlLeft": "ctrl", "ShiftLeft": "shift", "AltLeft": "alt", "Enter": "Return",
        "Escape": "Escape", "Tab": "Tab", "End": "End", "F2": "F2"}


def keysym(code):
    if code in KEYS:
        return KEYS[code]
    if code.startswith("Key"):
        return code[3:].lower()
    return code


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=20)


class Direct:
    calls = 0
    image_bytes = 0

    def begin(self, task):
        pass

    def end(self):
        pass

    def locate(self, name, exact):
        best = None
        for n in atspi.walk():
            b = n["box"]
            if "showing" not in n["states"] or not b or b[0] < -10000 or b[2] <= 0 or b[3] <= 0:
                continue
            nm = (n["name"] or "").strip()
            if nm == name or (not exact and name.lower() in nm.lower()):
                # the innermost, latest match: dialogs come after their windows
                best = (b[0] + b[2] // 2, b[1] + b[3] // 2)
        return best

    def click_at(self, xy, button="1", repeat=1, key=None):
        xdo("mousemove", str(xy[0]), str(xy[1]))
        if key:
            xdo("keydown", key)
        xdo("click", "--repeat", str(repeat), "--delay", "80", button)
        if key:
            xdo("keyup", key)

    def act(self, inputs, until, gone):
        self.calls += 1
        for inp in inputs:
            t = inp["type"]
            if t == "text":
                # xdotool drops the second of two equal characters typed in a row
                run = ""
                for ch in inp["text"]:
                    if run and run[-1] == ch:
                        xdo("type", "--delay", "20", run)
                        time.sleep(0.05)
                        run = ""
                    run += ch
                if run:
                    xdo("type", "--delay", "20", run)
            elif t == "key":
                xdo("key", keysym(inp["code"]))
            elif t == "keys":
                xdo("key", "+".join(keysym(c) for c in inp["codes"]))
            elif t in ("click", "dblclick"):
                xy = self.wait_locate(inp["text"], inp.get("exact", False))
                self.click_at(xy, repeat=2 if t == "dblclick" else 1)
            time.sleep(0.15)
        time.sleep(0.4)
        if until:
            self.wait_for(until, gone)

    def wait_locate(self, name, exact, limit=5):
        end = time.time() + limit
        while time.time() < end:
            xy = self.locate(name, exact)
            if xy:
                return xy
            time.sleep(0.2)
        raise policy.StepFailed(f"{name!r} not found")

    def wait_for(self, text, gone):
        self.calls += 1
        end = time.time() + 10
        while time.time() < end:
            if (self.locate(text, False) is None) == gone:
                return
            time.sleep(0.2)
        raise policy.StepFailed(f"wait: {text!r}")

    def read_text(self):
        self.calls += 1
        parts = []
        for n in atspi.walk():
            if "showing" in n["states"]:
                parts.append(n["name"] or "")
                t = atspi.text_of(n["acc"]) if n["role"] in ("text", "label", "table cell", "static") else None
                if t:
                    parts.append(t)
        return " ".join(parts)

    def read_elements(self):
        return self.read_text()

    def find(self, text):
        self.calls += 1
        return self.locate(text, False)

    def point(self, name, key, action):
        self.calls += 1
        xy = self.wait_locate(name, True)
        self.click_at(xy, key=key, repeat=2 if action == "double_click" else 1)
        time.sleep(0.3)


if __name__ == "__main__":
    policy.serve(Direct)
