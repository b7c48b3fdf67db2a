"""The scripted policies' common loop: read a task per line on standard input, play its
solution steps through a backend, answer one JSON line {calls, image_bytes, seconds, answer}.

A solution is what a model would do, written down: act on elements by name, type, press keys,
wait for a text, read the screen's text, point at something seen in a downscaled screenshot.
Values read from the screen are kept (`save`) and used in later steps as ${name}.
"""
import json
import re
import sys
import time

READ_TRIES = 4


class StepFailed(Exception):
    pass


def subst(obj, values):
    if isinstance(obj, str):
        return re.sub(r"\$\{(\w+)\}", lambda m: str(values.get(m.group(1), m.group(0))), obj)
    if isinstance(obj, list):
        return [subst(x, values) for x in obj]
    if isinstance(obj, dict):
        return {k: subst(v, values) for k, v in obj.items()}
    return obj


def play(backend, task):
    """Plays the task's steps; returns the answer text (or None)."""
    saved = {}
    answer = None
    for raw in task["solution"]:
        step = subst(raw, saved)
        if "act" in step:
            backend.act(step["act"], step.get("until"), step.get("gone", False))
        elif "wait_for" in step:
            backend.wait_for(step["wait_for"], step.get("gone", False))
        elif "read" in step:
            below = getattr(backend, "read_below", None) if step.get("near") else None
            for i in range(READ_TRIES):
                # the screen's text by recognition, or the element tree's names and values
                text = backend.read_elements() if step.get("from") == "elements" else backend.read_text()
                m = re.search(step["read"], text, re.I)
                if not m and below:
                    # Not in the whole screen's text: look closer, at the rows from the line
                    # that holds `near` down (a command's output under the command line).
                    m = re.search(step["read"], below(step["near"]) or "", re.I)
                if m:
                    saved[step["save"]] = m.group(1).replace(",", ".")
                    break
                time.sleep(0.3)
            else:
                raise StepFailed(f"read: {step['read']!r} not in the screen's text")
        elif "point" in step:
            backend.point(step["point"], step.get("key"), step.get("action", "left_click"))
        elif "find" in step:
            backend.find(step["find"])
        elif "answer" in step:
            answer = step["answer"]
        else:
            raise StepFailed(f"unknown step {step}")
    return answer


def serve(backend_factory):
    """The policy process: one backend for the whole run, a session per task."""
    backend = backend_factory()
    for line in sys.stdin:
        task = json.loads(line)
        backend.calls = 0
        backend.image_bytes = 0
        t0 = time.monotonic()
        out = {}
        try:
            backend.begin(task)
            out["answer"] = play(backend, task)
        except Exception as e:  # reported with the task; the next task starts afresh
            out["error"] = f"{e.__class__.__name__}: {e}"[:300]
        finally:
            try:
                backend.end()
            except Exception:
                pass
        out.update(calls=backend.calls, image_bytes=backend.image_bytes,
                   seconds=time.monotonic() - t0)
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
