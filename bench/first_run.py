#!/usr/bin/env python3
"""What Velmora's first-run window costs while nobody touches it, against a bare Qt window.

Run inside the headless desktop with a keyring, after building (scripts/build.sh):

    scripts/with-desktop.sh scripts/with-keyring.sh bench/first_run.py [build-dir] [runs] [name=program ...]

Further programs given as name=program (another build of velmora, say) are measured in the same runs, so a
change can be shown beside the floor and the program before it.

Each program starts signed out in a fresh temporary home, beside a minimal tray host, against a stand-in
backend on loopback (bench_signed_in_backend, which sends a code and refuses every code), with no window
manager. Velmora opens its first-run window on the e-mail field, which has the keyboard focus, and is left
alone: the e-mail page is measured from 10 s after the start over VELMORA_BENCH_IDLE_SECONDS (default 60), and
apart the part of that stretch from 15 s on, once the caret has stopped blinking (ten seconds after the window
came up). Then the address is typed, the consent ticked and a code asked for with keys (XTest), a wrong code
typed, and the code page measured from the moment the refusal showed to the last second of its resend
countdown (a minute from the code's sending), while the button relabels itself each second; and again over the
idle length once the countdown is over.

Two yardsticks run through the same stretches: "bare", a bare Qt window of the same size (bench_bare_window),
and "bare-relabel", the same window with a label that counts down once a second: what one relabel a second
costs in Qt itself.

For each stretch it prints, per minute and the median of the runs: the processor time of all threads, ended
threads included (the threads are read every quarter second, so one that ends keeps its share); the wake-ups of
all threads (voluntary context switches: a thread ran and went back to sleep); those of the main thread; and
those of the other threads. VELMORA_BENCH_PROCESS_DETAIL=1 prints each thread's share (over all the runs).

Processor time, not wall time, is what is measured, so a machine busy with other work changes little; a loaded
machine preempts more, which shows as involuntary switches, not counted as wake-ups.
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
bare = f"{build}/bench/bench_bare_window"
programs = {"bare": [bare], "bare-relabel": [bare, "--countdown"], "velmora": [f"{build}/velmora"]}
driving.add_programs(programs, sys.argv[3:])
yardsticks = {"bare", "bare-relabel"}
idle_seconds = float(os.environ.get("VELMORA_BENCH_IDLE_SECONDS", "60"))
detail = os.environ.get("VELMORA_BENCH_PROCESS_DETAIL") == "1"
# The e-mail page's stretch begins this long after the start (the splash is over and the window has settled);
# from the second moment on its caret is at rest.
email_from = 10.0
at_rest_from = 15.0
# The resend countdown runs a minute from the code's sending; its stretch ends before the last relabel.
countdown_seconds = 60.0

STRETCHES = ["e-mail page", "e-mail page at rest", "code page, countdown", "code page, countdown over"]

host = driving.start_tray_host(build)
account_server, backend_url = driving.start_backend(build, "serve", stderr=subprocess.DEVNULL)
keyboard = driving.Display()
thread_totals = {}  # (program, stretch) -> {thread: (processor nanoseconds, wake-ups)}, all runs
thread_seconds = {}  # (program, stretch) -> seconds watched, all runs


def watch(name, stretches, pid, seconds):
    """Processor nanoseconds, wake-ups of all threads and of the main thread over a stretch of seconds, and
    its length; each thread's share goes to the detail of each of `stretches`."""
    cpu_ns = wakeups = main = 0
    for stretch in stretches:
        thread_seconds[(name, stretch)] = thread_seconds.get((name, stretch), 0.0) + seconds
    for tid, (thread, thread_cpu_ns, voluntary, _) in driving.watched_stretch(pid, seconds).items():
        cpu_ns += thread_cpu_ns
        wakeups += voluntary
        if tid == pid:
            main += voluntary
        label = "(main)" if tid == pid else thread
        for stretch in stretches:
            totals = thread_totals.setdefault((name, stretch), {})
            cpu_so_far, wakeups_so_far = totals.get(label, (0, 0))
            totals[label] = (cpu_so_far + thread_cpu_ns, wakeups_so_far + voluntary)
    return cpu_ns, wakeups, main, seconds


def per_minute(*parts):
    """Processor milliseconds, wake-ups of all threads, of the main thread and of the others, per minute, over
    consecutive stretches."""
    cpu_ns, wakeups, main, seconds = (sum(values) for values in zip(*parts))
    scale = 60.0 / seconds
    return cpu_ns / 1e6 * scale, wakeups * scale, main * scale, (wakeups - main) * scale


def one_run(name, command):
    home, env = driving.fresh_home(VELMORA_BACKEND_URL=backend_url, LANG="C.UTF-8")
    if name not in yardsticks:
        driving.clear_keyring()
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(max(0.0, started + email_from - time.monotonic()))
    # The caret blinks until ten seconds after the window came up: the stretch holds its last seconds, and its
    # later part shows the page at rest.
    settling = watch(name, ["e-mail page"], process.pid, at_rest_from - email_from)
    at_rest = watch(name, ["e-mail page", "e-mail page at rest"], process.pid,
                    idle_seconds - (at_rest_from - email_from))
    figures = {"e-mail page": per_minute(settling, at_rest), "e-mail page at rest": per_minute(at_rest)}
    if name not in yardsticks:
        keyboard.ask_for_code()
    sent = time.monotonic()
    time.sleep(1.5)  # the code page, its boxes focused
    if name not in yardsticks:
        keyboard.type("000000")
    time.sleep(1.5)  # refused: the message, the boxes empty again
    # Up to the countdown's last second, so that every second of the stretch relabels the button.
    countdown = sent + countdown_seconds - 1.5 - time.monotonic()
    figures["code page, countdown"] = per_minute(watch(name, ["code page, countdown"], process.pid, countdown))
    # The countdown over (and a moment for what its end started), the page as it stays.
    time.sleep(max(0.0, sent + countdown_seconds + 2 - time.monotonic()))
    figures["code page, countdown over"] = per_minute(
        watch(name, ["code page, countdown over"], process.pid, idle_seconds))
    driving.stop(process)
    shutil.rmtree(home, ignore_errors=True)
    return figures


results = {name: {stretch: [] for stretch in STRETCHES} for name in programs}
for _ in range(runs):
    for name, command in programs.items():
        for stretch, figures in one_run(name, command).items():
            results[name][stretch].append(figures)
driving.finish(host, account_server)

print(f"per minute, median of {runs} runs; wake-ups are voluntary context switches, ended threads included")
print(f"e-mail page: from {email_from:g} s after the start, {idle_seconds:g} s, and its part from "
      f"{at_rest_from:g} s on; code page: from the refused code to the countdown's last second; countdown over: "
      f"{idle_seconds:g} s (the yardsticks: the same stretches)")
for stretch in STRETCHES:
    print(f"\n{stretch}:")
    print(f"    {'':14} {'processor ms':>12} {'wake-ups':>9} {'main thread':>12} {'other threads':>14}")
    for name in programs:
        cpu, wakeups, main, others = (statistics.median(values) for values in zip(*results[name][stretch]))
        print(f"    {name:14} {cpu:12.2f} {wakeups:9.0f} {main:12.0f} {others:14.0f}")
if detail:
    for (name, stretch), totals in thread_totals.items():
        print(f"{name} ({stretch}): by thread, per minute (all runs)")
        scale = 60.0 / thread_seconds[(name, stretch)]
        for thread, (cpu_ns, wakeups) in sorted(totals.items(), key=lambda item: -item[1][1]):
            if wakeups or cpu_ns:
                print(f"    {thread:28} processor {cpu_ns / 1e6 * scale:8.2f} ms   wake-ups {wakeups * scale:7.1f}")
