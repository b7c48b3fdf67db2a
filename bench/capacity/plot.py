#!/usr/bin/python3
"""Draws the capacity curves from bench_capacity's JSON lines and prints the table of steps.

Usage: plot.py RESULTS.jsonl OUT.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

P99_LIMIT_MS = 100


def load(path):
    series = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                step = json.loads(line)
                series.setdefault(step["codec"], []).append(step)
    return series


def knee(steps):
    """The most sessions carried with p99 under the limit, frames delivered, CPU not saturated."""
    best = 0
    for s in steps:
        if "error" in s or "p99_ms" not in s:
            break
        if s["p99_ms"] >= P99_LIMIT_MS or s.get("delivered", 0) < 0.95:
            break
        if s["own_cpu_pct"] >= 90 * s["cores"]:
            break
        best = s["sessions"]
    return best


def table(series):
    print("| codec | sessions | p50 ms | p99 ms | max ms | delivered | serve CPU % | serve's ffmpeg CPU % "
          "| stand-in CPU % | reader CPU % | all of these % | serve waited for a core ms/s | serve RSS MiB | stop |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for codec, steps in series.items():
        for s in steps:
            if "p99_ms" not in s:
                print(f"| {codec} | {s['sessions']} | | | | | | | | | | | | {s.get('stop', '')} |")
                continue
            print(f"| {codec} | {s['sessions']} | {s['p50_ms']:.1f} | {s['p99_ms']:.1f} | {s['max_ms']:.1f} "
                  f"| {100 * s['delivered']:.1f} % | {s['serve_cpu_pct']:.0f} | {s['serve_children_cpu_pct']:.0f} "
                  f"| {s['sim_cpu_pct']:.0f} | {s['client_cpu_pct']:.0f} | {s['own_cpu_pct']:.0f} "
                  f"| {s.get('serve_runq_wait_ms_per_s', float('nan')):.0f} "
                  f"| {s['serve_rss_kib'] / 1024:.1f} | {s.get('stop', '')} |")
    for codec, steps in series.items():
        print(f"\n{codec}: {knee(steps)} sessions at p99 < {P99_LIMIT_MS} ms")


def plot(series, out):
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.6))
    colours = {"jpeg": "tab:blue", "h264": "tab:orange"}
    names = {"jpeg": "JPEG", "h264": "H.264"}
    lat, cpu, mem = axes
    for codec, steps in series.items():
        steps = [s for s in steps if "p99_ms" in s]
        if not steps:
            continue
        n = [s["sessions"] for s in steps]
        c = colours.get(codec, None)
        name = names.get(codec, codec)
        lat.plot(n, [s["p50_ms"] for s in steps], "o--", color=c, label=f"{name} p50")
        lat.plot(n, [s["p99_ms"] for s in steps], "o-", color=c, label=f"{name} p99")
        cpu.plot(n, [s["serve_cpu_pct"] for s in steps], "o-", color=c, label=f"{name} serve")
        if codec == "h264":
            cpu.plot(n, [s["serve_cpu_pct"] + s["serve_children_cpu_pct"] for s in steps], "s-", color=c,
                     alpha=0.6, label=f"{name} serve + its ffmpeg")
        cpu.plot(n, [s["own_cpu_pct"] for s in steps], ":", color=c, label=f"{name} all: serve, ffmpeg, stand-in, reader")
        if all("serve_runq_wait_ms_per_s" in s for s in steps):
            # ms waited per second / 10 = % of one core's time spent waiting for a core
            cpu.plot(n, [s["serve_runq_wait_ms_per_s"] / 10 for s in steps], "x--", color=c, alpha=0.5,
                     label=f"{name} serve waiting for a core")
        mem.plot(n, [s["serve_rss_kib"] / 1024 for s in steps], "o-", color=c, label=f"{name} serve RSS")
    lat.axhline(P99_LIMIT_MS, color="grey", linewidth=0.8)
    lat.set_title("frame latency, device send -> reader")
    lat.set_xlabel("sessions (10 fps, 1280x800)")
    lat.set_ylabel("ms")
    lat.set_yscale("log")
    cores = max((s.get("cores", 2) for steps in series.values() for s in steps), default=2)
    cpu.axhline(100 * cores, color="grey", linewidth=0.8)
    cpu.set_title(f"CPU ({cores} cores = {100 * cores} %)")
    cpu.set_xlabel("sessions")
    cpu.set_ylabel("% of one core")
    mem.set_title("serve resident memory")
    mem.set_xlabel("sessions")
    mem.set_ylabel("MiB")
    for ax in axes:
        ax.set_xscale("log")
        ax.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(out, dpi=100)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    series = load(sys.argv[1])
    table(series)
    plot(series, sys.argv[2])
    print(f"\ncurves: {sys.argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
