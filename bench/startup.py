#!/usr/bin/env python3
"""Start-up and idle memory of Velmora against a bare Qt tray program.

Run inside the headless desktop, after building (scripts/build.sh):

    scripts/with-desktop.sh bench/startup.py [build-dir] [runs] [name=program ...]

Further programs given as name=program (another build of velmora, say) are measured in the same runs, so a
change can be shown beside the floor and the program before it.

A minimal tray host owns the X tray selection; each program is started in turn (alternating, in a fresh
temporary home) and timed from its start to the tray host's receipt of its dock request; after it has idled,
its resident memory is read from /proc (resident, proportional and private, from smaps_rollup, and its
threads), then its processor time (all threads, from schedstat) and its
wake-ups (context switches of all threads) over an idle stretch of VELMORA_BENCH_IDLE_SECONDS (default 10),
given per minute; last the time from SIGTERM to the end of the process (the bare program ends by the signal's
default action: the least any program takes to end). Prints the median of each and the ratios.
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
for extra in sys.argv[3:]:
    name, _, program = extra.partition("=")
    programs[name] = [program]

host = subprocess.Popen([f"{build}/bench/bench_tray_host"], stdout=subprocess.PIPE, text=True)
if host.stdout.readline().strip() != "ready":
    sys.exit("the tray host did not start")


def memory_kib(pid):
    """Resident, proportional (shared pages split among their users) and private memory: the pages only this
    process has written (heap, stacks, relocated data). Pages read from files count as private too while no
    other process maps them, which depends on what else runs; so they are left out of it."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit():
                fields[parts[0].rstrip(":")] = int(parts[1])
    private = fields.get("Private_Dirty", 0)
    return fields.get("Rss", 0), fields.get("Pss", 0), private


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                names.append(comm.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return sorted(names)


idle_seconds = float(os.environ.get("VELMORA_BENCH_IDLE_SECONDS", "10"))


def cpu_and_wakeups(pid):
    """Processor nanoseconds and context switches so far, summed over the threads alive now."""
    cpu_ns = 0
    switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as schedstat:
                cpu_ns += int(schedstat.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return cpu_ns, switches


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
    rss_total, pss, private = memory_kib(process.pid)
    rss = rss_total / 1024
    names = thread_names(process.pid)
    threads = len(names)
    if os.environ.get("VELMORA_BENCH_SHOW_THREADS"):
        print(f"{command[0]}: {', '.join(names)}", file=sys.stderr)
    cpu_before, switches_before = cpu_and_wakeups(process.pid)
    time.sleep(idle_seconds)
    cpu_after, switches_after = cpu_and_wakeups(process.pid)
    per_minute = 60.0 / idle_seconds
    idle_cpu_ms = (cpu_after - cpu_before) / 1e6 * per_minute
    idle_wakeups = (switches_after - switches_before) * per_minute
    quit_start = time.monotonic_ns()
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    quit_ms = (time.monotonic_ns() - quit_start) / 1e6
    shutil.rmtree(home, ignore_errors=True)
    return ready_ms, rss, pss / 1024, private / 1024, threads, idle_cpu_ms, idle_wakeups, quit_ms


results = {name: ([], [], [], [], [], [], [], []) for name in programs}
for name, command in programs.items():
    one_run(command)  # warm the page cache
for _ in range(runs):
    for name, command in programs.items():
        for values, value in zip(results[name], one_run(command)):
            values.append(value)
host.kill()

median = {name: tuple(statistics.median(values) for values in r) for name, r in results.items()}
for name, (ready, rss, pss, private, threads, cpu, wakeups, quit) in median.items():
    print(f"{name:8} start to tray icon {ready:6.1f} ms   idle memory: resident {rss:5.1f} MB, proportional"
          f" {pss:5.1f} MB, private {private:5.1f} MB   threads {threads:g}"
          f"   idle minute: processor {cpu:7.2f} ms, wake-ups {wakeups:6.0f}   quit {quit:5.1f} ms")
bare = median["bare"]
for name, (ready, rss, pss, private, threads, cpu, wakeups, quit) in median.items():
    if name != "bare":
        print(f"{name:8} / bare: start {ready / bare[0]:.2f}   resident {rss / bare[1]:.2f}"
              f"   proportional {pss / bare[2]:.2f}   private {private / bare[3]:.2f}   threads {threads / bare[4]:.1f}"
              f"   idle processor {cpu / max(bare[5], 0.01):.1f}   idle wake-ups {wakeups / max(bare[6], 1):.1f}"
              f"   quit {quit / bare[7]:.2f}")
