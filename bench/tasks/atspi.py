"""Reads a desktop's accessibility tree (AT-SPI) for the task checkers and the grounding score.

Runs inside the desktop's environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS). Every walk is
bounded in depth and node count, so a misbehaving application cannot hang a checker.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 20000
MAX_DEPTH = 40


def _box(acc):
    try:
        r = acc.get_extents(Atspi.CoordType.SCREEN)
        return r.x, r.y, r.width, r.height
    except Exception:
        return None


def walk(app_filter=None, max_nodes=MAX_NODES):
    """Yields dicts for every node: app, role, name, box, states, text/value, depth."""
    desktop = Atspi.get_desktop(0)
    seen = 0
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        aname = app.get_name() or ""
        if app_filter and app_filter not in aname.lower():
            continue
        stack = [(app, 0)]
        while stack and seen < max_nodes:
            acc, depth = stack.pop()
            seen += 1
            try:
                role = acc.get_role_name()
                name = acc.get_name() or ""
                st = acc.get_state_set()
                states = {s for s in ("showing", "visible", "focused", "enabled")
                          if st.contains(getattr(Atspi.StateType, s.upper()))}
                n = acc.get_child_count()
            except Exception:
                continue
            yield {"app": aname, "role": role, "name": name, "box": _box(acc),
                   "states": states, "depth": depth, "acc": acc}
            if depth < MAX_DEPTH:
                for j in reversed(range(min(n, 5000))):
                    c = acc.get_child_at_index(j)
                    if c is not None:
                        stack.append((c, depth + 1))


def text_of(acc):
    try:
        t = acc.get_text_iface()
        if t is not None:
            return t.get_text(0, t.get_character_count())
    except Exception:
        pass
    return None


def value_of(acc):
    try:
        v = acc.get_value_iface()
        if v is not None:
            return v.get_current_value()
    except Exception:
        pass
    return None


def display(app):
    """The text of the application's showing, on-screen text field (a calculator's display)."""
    for n in walk(app):
        if n["role"] == "text" and "showing" in n["states"] and n["box"] and n["box"][0] > -10000:
            t = text_of(n["acc"])
            if t is not None:
                return t
    return None


def ready(app):
    """Whether the application shows a window with something named inside it."""
    for n in walk(app, max_nodes=400):
        if n["role"] in ("frame", "dialog") and "showing" in n["states"] and n["box"] \
                and n["box"][0] > -10000 and n["box"][2] > 1:
            return True
    return False


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--ready":
        app, limit = sys.argv[2].lower(), float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
        import time
        end = time.time() + limit
        while time.time() < end:
            if ready(app):
                return
            time.sleep(0.1)
        sys.exit(1)
    if len(sys.argv) > 2 and sys.argv[1] == "--display":
        t = display(sys.argv[2].lower())
        if t is None:
            sys.exit(1)
        print(t)
        return
    app = sys.argv[1] if len(sys.argv) > 1 else None
    for n in walk(app):
        t = text_of(n["acc"]) if n["role"] in ("label", "text", "entry", "terminal") else None
        print("  " * n["depth"] + json.dumps({k: (sorted(v) if isinstance(v, set) else v)
                                              for k, v in n.items() if k != "acc"})
              + (" text=" + json.dumps(t) if t else ""))


if __name__ == "__main__":
    main()
