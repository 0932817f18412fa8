#!/usr/bin/env python3
"""What Velmora's first-run window costs while nobody touches it, against a bare Qt window.

Run inside the headless desktop with a keyring, after building (scripts/build.sh):

    scripts/with-desktop.sh scripts/with-keyring.sh bench/first_run.py [build-dir] [runs] [name=program ...]

Further programs given as name=program (another build of velmora, say) are measured in the same runs, so a
change can be shown beside the floor and the program before it.

Each program starts signed out in a fresh temporary home, beside a minimal tray host, against a stand-in
backend on loopback (bench_signed_in_backend, which sends a code and refuses every code). Velmora opens its
first-run window on the e-mail field, which has the keyboard focus; once it has settled, its processor time
(all threads, from schedstat) and its wake-ups (context switches of all threads) are read over an idle
stretch of VELMORA_BENCH_IDLE_SECONDS (default 60), from the moment the window settled, so the stretch
holds what the first idle seconds cost too. Then the address is typed, the consent ticked and a code asked
for with keys (XTest), a wrong code typed, and the code page with its message measured over a stretch of
the same length from the moment the refusal showed (its resend countdown, a minute from the code's sending,
runs in it), and again once the countdown is over. The bare window is measured over the same stretches, idle. Prints the median of each, per
minute. VELMORA_BENCH_PROCESS_DETAIL=1 prints each thread's share (the mean of the runs).

Processor time, not wall time, is what is measured, so a machine busy with other work changes little.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

import driving

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
programs = {"bare": [f"{build}/bench/bench_bare_window"], "velmora": [f"{build}/velmora"]}
driving.add_programs(programs, sys.argv[3:])
idle_seconds = float(os.environ.get("VELMORA_BENCH_IDLE_SECONDS", "60"))
detail = os.environ.get("VELMORA_BENCH_PROCESS_DETAIL") == "1"

host = driving.start_tray_host(build)
account_server, backend_url = driving.start_backend(build, "serve", stderr=subprocess.DEVNULL)
keyboard = driving.Display()
thread_totals = {}


def idle_stretch(name, pid):
    """Processor milliseconds and wake-ups per minute over one idle stretch."""
    cpu = switches = 0
    totals = thread_totals.setdefault(name, {})
    for thread, thread_cpu_ns, thread_switches in driving.idle_stretch(pid, idle_seconds):
        cpu += thread_cpu_ns
        switches += thread_switches
        if detail:
            cpu_so_far, switches_so_far = totals.get(thread, (0, 0))
            totals[thread] = (cpu_so_far + thread_cpu_ns, switches_so_far + thread_switches)
    per_minute = 60.0 / idle_seconds
    return cpu / 1e6 * per_minute, switches * per_minute


def one_run(name, command):
    home, env = driving.fresh_home(VELMORA_BACKEND_URL=backend_url, LANG="C.UTF-8")
    bare = name == "bare"
    if not bare:
        driving.clear_keyring()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Settled: the splash over (1.8 s), what opens after the window has opened.
    time.sleep(4.0)
    email = idle_stretch(f"{name} (e-mail page)", process.pid)
    if not bare:
        keyboard.ask_for_code()
        sent = time.monotonic()
        time.sleep(1.5)  # the code page, its boxes focused
        keyboard.type("000000")
        time.sleep(1.5)  # refused: the message, the boxes empty again
    code = idle_stretch(f"{name} (code page)", process.pid)
    # The countdown over (and a moment for what its end started), the page as it stays.
    if not bare:
        time.sleep(max(0.0, sent + 62 - time.monotonic()))
    after = idle_stretch(f"{name} (code page, countdown over)", process.pid)
    driving.stop(process)
    shutil.rmtree(home, ignore_errors=True)
    return email + code + after


results = {name: ([], [], [], [], [], []) for name in programs}
for _ in range(runs):
    for name, command in programs.items():
        for values, value in zip(results[name], one_run(name, command)):
            values.append(value)
driving.finish(host, account_server)

print(f"idle stretches of {idle_seconds:g} s, per minute, median of {runs} runs (processor time of all threads)")
median = {name: tuple(statistics.median(values) for values in r) for name, r in results.items()}
for name, (email_cpu, email_wakeups, code_cpu, code_wakeups, after_cpu, after_wakeups) in median.items():
    print(f"{name:9} e-mail page: processor {email_cpu:8.2f} ms, wake-ups {email_wakeups:6.0f}"
          f"   code page after a refused code: processor {code_cpu:8.2f} ms, wake-ups {code_wakeups:6.0f}"
          f"   the same, countdown over: processor {after_cpu:8.2f} ms, wake-ups {after_wakeups:6.0f}")
if detail:
    for stretch, totals in thread_totals.items():
        print(f"{stretch}: by thread, per minute (mean of the runs)")
        for thread, (cpu_ns, switches) in sorted(totals.items(), key=lambda item: -item[1][1]):
            if switches:
                scale = 60.0 / idle_seconds / runs
                print(f"    {thread:28} processor {cpu_ns / 1e6 * scale:8.2f} ms   wake-ups {switches * scale:7.0f}")
