#!/usr/bin/env python3
"""Start-up and idle memory of Velmora against a bare Qt tray program.

Run inside the headless desktop, after building (scripts/build.sh):

    scripts/with-desktop.sh bench/startup.py [build-dir] [runs]

A minimal tray host owns the X tray selection; each program is started in turn (alternating, in a fresh
temporary home) and timed from its start to the tray host's receipt of its dock request; after it has idled,
its resident memory is read from /proc. Prints the median of each and the ratios.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
programs = {"bare": [f"{build}/bench/bench_bare_tray"], "velmora": [f"{build}/velmora"]}

host = subprocess.Popen([f"{build}/bench/bench_tray_host"], stdout=subprocess.PIPE, text=True)
if host.stdout.readline().strip() != "ready":
    sys.exit("the tray host did not start")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_run(command):
    home = tempfile.mkdtemp(prefix="velmora-bench-")
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_STATE_HOME=f"{home}/.local/state", XDG_CACHE_HOME=f"{home}/.cache", XDG_RUNTIME_DIR=runtime,
               QT_QPA_PLATFORM="xcb")
    env.pop("VELMORA_TEST_DESKTOP", None)
    start = time.monotonic_ns()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    line = host.stdout.readline().split()
    ready_ms = (int(line[1]) - start) / 1e6
    time.sleep(2.0)  # idle: what opens after the tray is up has opened
    rss = rss_kib(process.pid) / 1024
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    shutil.rmtree(home, ignore_errors=True)
    return ready_ms, rss


results = {name: ([], []) for name in programs}
for name, command in programs.items():
    one_run(command)  # warm the page cache
for _ in range(runs):
    for name, command in programs.items():
        ready, rss = one_run(command)
        results[name][0].append(ready)
        results[name][1].append(rss)
host.kill()

median = {name: (statistics.median(r[0]), statistics.median(r[1])) for name, r in results.items()}
for name, (ready, rss) in median.items():
    print(f"{name:8} start to tray icon {ready:6.1f} ms   idle resident memory {rss:5.1f} MB")
bare, velmora = median["bare"], median["velmora"]
print(f"ratio    start {velmora[0] / bare[0]:.2f}   memory {velmora[1] / bare[1]:.2f}")
