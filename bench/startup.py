#!/usr/bin/env python3
"""Start-up and idle memory of Velmora against a bare Qt tray program.

Run inside the headless desktop with a keyring, after building (scripts/build.sh):

    scripts/with-desktop.sh scripts/with-keyring.sh bench/startup.py [build-dir] [runs] [name=program ...]

Further programs given as name=program (another build of velmora, say) are measured in the same runs, so a
change can be shown beside the floor and the program before it; one whose name begins with "signed-in" runs
signed in.

A minimal tray host owns the X tray selection; each program is started in turn (alternating, in a fresh
temporary home) and timed from its start to the tray host's receipt of its dock request; after it has idled,
its resident memory is read from /proc (resident, proportional and private, from smaps_rollup, and its
threads), then its processor time (all threads, from schedstat) and its
wake-ups (context switches of all threads) over an idle stretch of VELMORA_BENCH_IDLE_SECONDS (default 10),
given per minute; last the time from SIGTERM to the end of the process (the bare program ends by the signal's
default action: the least any program takes to end). Prints the median of each and the ratios.

Velmora runs twice: signed out ("velmora"), and signed in ("signed-in") to an account with cloud sync on,
served by a stand-in backend on loopback (bench_signed_in_backend): bound, its personal data open, a sync run
on every periodic check. Velmora's keyring items are cleared before each run (secret-tool), so each run
starts from its own sign-in. The signed-in idle stretch should span the periodic check (30 s): set
VELMORA_BENCH_IDLE_SECONDS=60 for its figures. VELMORA_BENCH_PROCESS_DETAIL=1 prints each thread's share of
the idle processor time and wake-ups (the mean of the runs). VELMORA_BENCH_MEMORY_DETAIL=1 prints, for each
program, its threads and where its idle resident memory lies: each mapped file (anonymous memory, the heap and
the stacks as one), resident and private, the mean of the runs, beside the floor's.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

import driving

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
programs = {"bare": [f"{build}/bench/bench_bare_tray"], "velmora": [f"{build}/velmora"],
            "signed-in": [f"{build}/velmora"]}
driving.add_programs(programs, sys.argv[3:])
signed_in = {name for name in programs if name.startswith("signed-in")}

host = driving.start_tray_host(build)
account_server, backend_url = driving.start_backend(build, "serve")


def memory_kib(pid):
    """Resident, proportional (shared pages split among their users) and private memory: the pages this process
    has written (heap, stacks, relocated data), the kernel's anonymous pages. Neither the pages read from files
    (private only while no other process maps them, which depends on what else runs) nor the dirty ones (a
    program just built has its file's pages dirty in the page cache) are counted in it."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit():
                fields[parts[0].rstrip(":")] = int(parts[1])
    private = fields.get("Anonymous", 0)
    return fields.get("Rss", 0), fields.get("Pss", 0), private


def memory_by_mapping(pid):
    """Resident and private KiB of each mapped file, anonymous memory as one."""
    mappings = {}
    current = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            parts = line.split()
            if not parts[0].endswith(":"):  # a mapping's heading: range, permissions, offset, device, inode, path
                path = parts[5] if len(parts) > 5 else ""
                current = "[anonymous]" if path in ("", "[heap]", "[stack]") else path
                mappings.setdefault(current, [0, 0])
            elif parts[0] == "Rss:":
                mappings[current][0] += int(parts[1])
            elif parts[0] == "Anonymous:":
                mappings[current][1] += int(parts[1])
    return mappings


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
detail = os.environ.get("VELMORA_BENCH_PROCESS_DETAIL") == "1"
thread_totals = {}
memory_detail = os.environ.get("VELMORA_BENCH_MEMORY_DETAIL") == "1"
memory_totals = {}
thread_lists = {}


def one_run(name, command):
    home, env = driving.fresh_home()
    if command[0].endswith("velmora") or name in signed_in:
        driving.clear_keyring()
    if name in signed_in:
        env["VELMORA_BACKEND_URL"] = backend_url
        subprocess.run([f"{build}/bench/bench_signed_in_backend", "prepare"], env=env, check=True)
    start = time.monotonic_ns()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    line = host.stdout.readline().split()
    ready_ms = (int(line[1]) - start) / 1e6
    # Idle: what opens after the tray is up has opened (signed in: the binding and the first sync run too).
    time.sleep(5.0 if name in signed_in else 2.0)
    rss_total, pss, private = memory_kib(process.pid)
    rss = rss_total / 1024
    names = thread_names(process.pid)
    threads = len(names)
    if memory_detail:
        seen = memory_totals.setdefault(name, {})
        for path, (resident, written) in memory_by_mapping(process.pid).items():
            total = seen.setdefault(path, [0, 0])
            total[0] += resident
            total[1] += written
        thread_lists[name] = names
    stretch = driving.idle_stretch(process.pid, idle_seconds)
    if detail:
        totals = thread_totals.setdefault(name, {})
        for thread, thread_cpu_ns, thread_switches in stretch:
            cpu, wakeups, count = totals.get(thread, (0, 0, 0))
            totals[thread] = (cpu + thread_cpu_ns, wakeups + thread_switches, count + 1)
    per_minute = 60.0 / idle_seconds
    idle_cpu_ms = sum(cpu_ns for _, cpu_ns, _ in stretch) / 1e6 * per_minute
    idle_wakeups = sum(switches for _, _, switches in stretch) * per_minute
    quit_start = time.monotonic_ns()
    driving.stop(process)
    quit_ms = (time.monotonic_ns() - quit_start) / 1e6
    shutil.rmtree(home, ignore_errors=True)
    return ready_ms, rss, pss / 1024, private / 1024, threads, idle_cpu_ms, idle_wakeups, quit_ms


results = {name: ([], [], [], [], [], [], [], []) for name in programs}
for name, command in programs.items():
    one_run(name, command)  # warm the page cache
thread_totals.clear()
memory_totals.clear()
for _ in range(runs):
    for name, command in programs.items():
        for values, value in zip(results[name], one_run(name, command)):
            values.append(value)
driving.finish(host, account_server)

median = {name: tuple(statistics.median(values) for values in r) for name, r in results.items()}
for name, (ready, rss, pss, private, threads, cpu, wakeups, quit) in median.items():
    print(f"{name:9} start to tray icon {ready:6.1f} ms   idle memory: resident {rss:5.1f} MB, proportional"
          f" {pss:5.1f} MB, private {private:5.1f} MB   threads {threads:g}"
          f"   idle minute: processor {cpu:7.2f} ms, wake-ups {wakeups:6.0f}   quit {quit:5.1f} ms")
bare = median["bare"]
for name, (ready, rss, pss, private, threads, cpu, wakeups, quit) in median.items():
    if name != "bare":
        print(f"{name:9} / bare: start {ready / bare[0]:.2f}   resident {rss / bare[1]:.2f}"
              f"   proportional {pss / bare[2]:.2f}   private {private / bare[3]:.2f}   threads {threads / bare[4]:.1f}"
              f"   idle processor {cpu / max(bare[5], 0.01):.1f}   idle wake-ups {wakeups / max(bare[6], 1):.1f}"
              f"   quit {quit / bare[7]:.2f}")
if detail:
    per_minute = 60.0 / idle_seconds / runs
    for name, totals in thread_totals.items():
        print(f"{name}: idle minute by thread (mean of the runs)")
        for thread, (cpu_ns, wakeups, count) in sorted(totals.items(), key=lambda item: -item[1][1]):
            if not wakeups:
                continue  # slept throughout
            print(f"    {thread:28} x{count / runs:<4g} processor {cpu_ns / 1e6 * per_minute:8.2f} ms"
                  f"   wake-ups {wakeups * per_minute:7.0f}")
if memory_detail:
    floor = memory_totals.get("bare", {})
    for name, seen in memory_totals.items():
        if name == "bare":
            continue
        print(f"{name}: threads {', '.join(thread_lists[name])}")
        print(f"{name}: idle resident memory by mapping, MB (the mean of the runs; the floor's beside it)")
        largest = sorted(seen.items(), key=lambda item: -item[1][0])[:30]
        for path, (resident, written) in largest:
            floor_resident = floor.get(path, [0, 0])[0]
            print(f"    {resident / 1024 / runs:6.2f} (private {written / 1024 / runs:5.2f})"
                  f"   floor {floor_resident / 1024 / runs:6.2f}   {path}")
