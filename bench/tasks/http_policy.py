"""The scripted policy through the HTTP API of `serve`: what an agent with plain HTTP does.

Environment: ORVIK_API (host:port), ORVIK_TOKEN, ORVIK_DEVICE, ORVIK_PASSCODE.
Every request counts as a call; every picture received counts in image_bytes.
"""
import json
import os
import re
import time
import urllib.error
import urllib.request

import policy

SETTLE_MS = 300
SHOT_W, SHOT_H = 1024, 640      # the model's picture: a downscaled screenshot
WAIT_MS = 10000
NEAR_ROWS = 160                 # how far below `near` a read looks closer


class Http:
    def __init__(self):
        self.base = "http://" + os.environ["ORVIK_API"]
        self.token = os.environ["ORVIK_TOKEN"]
        self.device = os.environ["ORVIK_DEVICE"]
        self.passcode = os.environ["ORVIK_PASSCODE"]
        self.sid = None
        self.calls = 0
        self.image_bytes = 0

    def req(self, method, path, body=None, raw=False, timeout=60):
        self.calls += 1
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(self.base + path, data=data, method=method,
                                   headers={"Authorization": "Bearer " + self.token,
                                            "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=timeout) as resp:
                payload = resp.read()
                if raw:
                    return resp, payload
                return json.loads(payload) if payload else {}
        except urllib.error.HTTPError as e:
            body = e.read()[:2000].decode("utf-8", "replace")
            raise policy.StepFailed(f"{method} {path.split('/')[-1]}: {e.code} {body[:240]}")

    def begin(self, task):
        s = self.req("POST", "/sessions", {"device": self.device, "passcode": self.passcode})
        self.sid = s["sid"]
        # First look at the screen, as a model does; this also waits for the first picture.
        resp, jpeg = self.req("GET", self.p(f"frame?timeout_ms=5000&max_w={SHOT_W}&max_h={SHOT_H}"), raw=True)
        self.image_bytes += len(jpeg)

    def end(self):
        if self.sid:
            self.req("DELETE", f"/sessions/{self.sid}")
            self.sid = None

    def p(self, suffix):
        return f"/sessions/{self.sid}/{suffix}"

    def act(self, inputs, until, gone):
        for attempt in range(3):
            try:
                a = self.req("POST", self.p("act"), {"inputs": inputs, "settle_ms": SETTLE_MS})
                break
            except policy.StepFailed as e:
                # A target not on the screen yet (the application still drawing): look again
                # after the screen settled, from the input that failed, as a model would.
                m = re.search(r"inputs\[(\d+)\]", str(e))
                if not m or " 404 " not in str(e) or attempt == 2:
                    raise
                inputs = inputs[int(m.group(1)):]
                self.req("POST", self.p("wait"), {"settle_ms": SETTLE_MS, "timeout_ms": 3000})
        hits = {h["i"] for h in a.get("hits", [])}
        for i, inp in enumerate(inputs):
            if inp.get("type") != "text" and "text" in inp and i not in hits:
                raise policy.StepFailed(f"act: {inp['text']!r} not found")
        if until:
            self.wait_for(until, gone)

    def wait_for(self, text, gone):
        # The element names first (a few looks), then the screen's text by recognition.
        for _ in range(6):
            names = self.read_elements(sep="\n").lower().split("\n")
            if any(text.lower() == n.strip() for n in names) != gone:
                return
            time.sleep(0.25)
        w = self.req("POST", self.p("wait"), {"text": text, "gone": gone, "timeout_ms": WAIT_MS})
        if w.get("timeout"):
            raise policy.StepFailed(f"wait: {text!r} {'still there' if gone else 'not seen'}")

    def read_text(self):
        return self.req("POST", self.p("text"), {}).get("text", "")

    def read_below(self, near, rows=NEAR_ROWS):
        """The text of the rows from the line holding `near` down, across the screen."""
        words = self.req("POST", self.p("text"), {}).get("words") or []
        hit = next((w for w in words if near.lower() in w["text"].lower()), None)
        if hit is None:
            return None
        y = max(hit["y"] - 4, 0)
        return self.req("POST", self.p("text"), {"x": 0, "y": y, "w": 100000, "h": rows}).get("text", "")

    def read_elements(self, sep=" "):
        items = self.req("GET", self.p("elements")).get("items") or []
        return sep.join(sep.join(x for x in (e.get("name", ""), e.get("value", "")) if x) for e in items)

    def find(self, text):
        return self.req("POST", self.p("probe"), {"text": text})

    def point(self, name, key, action):
        """Looks at a downscaled screenshot, locates the target, clicks at its point there."""
        resp, jpeg = self.req("GET", self.p(f"frame?max_w={SHOT_W}&max_h={SHOT_H}"), raw=True)
        self.image_bytes += len(jpeg)
        scale = float(resp.headers.get("X-Frame-Scale") or 1.0)
        pr = self.req("POST", self.p("probe"), {"text": name, "exact": True})
        hit = next((l for l in pr["layers"] if l.get("found")), None)
        if hit is None:
            raise policy.StepFailed(f"point: {name!r} not found")
        w, h = jpeg_size(jpeg)
        body = {"action": action, "coordinate": [round(hit["x"] * scale), round(hit["y"] * scale)],
                "screen": {"width": w, "height": h}, "settle_ms": SETTLE_MS}
        if key:
            body["key"] = key
        self.req("POST", self.p("computer"), body)


def jpeg_size(data):
    """Width and height from a JPEG's frame header, as a model sees the picture."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            i += 1
            continue
        marker = data[i + 1]
        seg = int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + seg
    raise policy.StepFailed("screenshot: not a JPEG")


if __name__ == "__main__":
    policy.serve(Http)
