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
apart the part of that stretch from the moment the caret has stopped blinking (ten seconds after the window
came up, later on a loaded machine that shows the window late): the screen is read every quarter second, and
the page is at rest once it has not changed for two seconds, counted from its last change (the relabelling
yardstick never is: its row at rest holds the stretch's last five seconds). Then the address is typed, the consent ticked and a code asked for with keys (XTest), a wrong code
typed, and the code page measured from the moment the refusal showed to the last second of its resend
countdown (a minute from the code's sending), while the button relabels itself each second; and again over the
idle length once the countdown is over.

Two yardsticks run through the same stretches: "bare", a bare Qt window of the same size (bench_bare_window),
and "bare-relabel", the same window with a label that counts down once a second: what one relabel a second
costs in Qt itself.

For each stretch it prints, per minute and the median of the runs: the processor time of all threads, ended
threads included (the threads are read every quarter second, so one that ends keeps its share); the wake-ups of
all threads (voluntary context switches: a thread ran and went back to sleep, the program's own doing); and for
the main thread and for the other threads apart, their wake-ups and their preemptions (involuntary context
switches: the kernel took the processor from a running thread for other work, which a loaded machine does more
often and the program cannot change). A count of all switches is the two added up. VELMORA_BENCH_PROCESS_DETAIL=1
prints each thread's share (over all the runs).

Processor time, not wall time, is what is measured, so a machine busy with other work changes little; a loaded
machine preempts more, which shows as preemptions, not as wake-ups.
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
# The e-mail page's stretch begins this long after the start (the splash is over and the window has settled).
email_from = 10.0
# The caret blinks with a period of about a second; a screen unchanged this long has a caret at rest.
rest_after_unchanged = 2.0
# The resend countdown runs a minute from the code's sending; its stretch ends before the last relabel.
countdown_seconds = 60.0

STRETCHES = ["e-mail page", "e-mail page at rest", "code page, countdown", "code page, countdown over"]

host = driving.start_tray_host(build)
account_server, backend_url = driving.start_backend(build, "serve", stderr=subprocess.DEVNULL)
keyboard = driving.Display()
thread_totals = {}  # (program, stretch) -> {thread: (processor nanoseconds, wake-ups)}, all runs
thread_seconds = {}  # (program, stretch) -> seconds watched, all runs


def watch(name, stretches, pid, seconds):
    """Processor nanoseconds, wake-ups of all threads and of the main thread, preemptions of all threads and of
    the main thread over a stretch of seconds, and its length; each thread's share goes to the detail of each of
    `stretches`."""
    cpu_ns = wakeups = main = preempted = main_preempted = 0
    for stretch in stretches:
        thread_seconds[(name, stretch)] = thread_seconds.get((name, stretch), 0.0) + seconds
    for tid, (thread, thread_cpu_ns, voluntary, involuntary) in driving.watched_stretch(pid, seconds).items():
        cpu_ns += thread_cpu_ns
        wakeups += voluntary
        preempted += involuntary
        if tid == pid:
            main += voluntary
            main_preempted += involuntary
        label = "(main)" if tid == pid else thread
        for stretch in stretches:
            totals = thread_totals.setdefault((name, stretch), {})
            cpu_so_far, wakeups_so_far = totals.get(label, (0, 0))
            totals[label] = (cpu_so_far + thread_cpu_ns, wakeups_so_far + voluntary)
    return cpu_ns, wakeups, main, preempted, main_preempted, seconds


def watch_until_rest(name, stretches, pid, limit):
    """Watches in short steps until the screen has not changed for `rest_after_unchanged` seconds, or for
    `limit` seconds; the stretch watched, and whether the screen came to rest (a yardstick that relabels itself
    never does)."""
    parts = []
    began = last_change = time.monotonic()
    screen = keyboard.screen()
    while time.monotonic() - last_change < rest_after_unchanged and time.monotonic() - began < limit:
        parts.append(watch(name, stretches, pid, 0.25))
        now = keyboard.screen()
        if now != screen:
            screen, last_change = now, time.monotonic()
    return [sum(values) for values in zip(*parts)], time.monotonic() - last_change >= rest_after_unchanged


def per_minute(*parts):
    """Processor milliseconds, wake-ups of all threads, wake-ups and preemptions of the main thread and of the
    others, per minute, over consecutive stretches."""
    cpu_ns, wakeups, main, preempted, main_preempted, seconds = (sum(values) for values in zip(*parts))
    scale = 60.0 / seconds
    return (cpu_ns / 1e6 * scale, wakeups * scale, main * scale, main_preempted * scale, (wakeups - main) * scale,
            (preempted - main_preempted) * scale)


def one_run(name, command):
    home, env = driving.fresh_home(VELMORA_BACKEND_URL=backend_url, LANG="C.UTF-8")
    if name not in yardsticks:
        driving.clear_keyring()
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(max(0.0, started + email_from - time.monotonic()))
    # The caret blinks until ten seconds after the window came up: the stretch holds its last blinks, and its
    # part after them shows the page at rest.
    settling, rested = watch_until_rest(name, ["e-mail page"], process.pid, idle_seconds - 5)
    rest_from = time.monotonic() - started if rested else None
    at_rest = watch(name, ["e-mail page", "e-mail page at rest"], process.pid,
                    max(5.0, started + email_from + idle_seconds - time.monotonic()))
    figures = {"e-mail page": per_minute(settling, at_rest), "e-mail page at rest": per_minute(at_rest)}
    rest_starts.setdefault(name, []).append(rest_from)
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
rest_starts = {}  # program -> seconds from the start to the e-mail page at rest, each run
for _ in range(runs):
    for name, command in programs.items():
        for stretch, figures in one_run(name, command).items():
            results[name][stretch].append(figures)
driving.finish(host, account_server)

print(f"per minute, median of {runs} runs, ended threads included; wake-ups are voluntary context switches (the "
      f"program's own), preempted involuntary ones (other load took the processor); all switches are the two "
      f"added up")
print(f"e-mail page: from {email_from:g} s after the start, {idle_seconds:g} s, and its part at rest, from when the "
      f"caret stopped; code page: from the refused code to the countdown's last second; countdown over: "
      f"{idle_seconds:g} s (the yardsticks: the same stretches)")
print("e-mail page at rest from (seconds after the start, each run): " + "; ".join(
    f"{name} {', '.join('never' if seconds is None else f'{seconds:.1f}' for seconds in rest_starts[name])}"
    for name in programs))
for stretch in STRETCHES:
    print(f"\n{stretch}:")
    print(f"    {'':14} {'processor ms':>12} {'wake-ups':>9} {'main: woke':>11} {'preempted':>10} "
          f"{'others: woke':>13} {'preempted':>10}")
    for name in programs:
        cpu, wakeups, main, main_preempted, others, others_preempted = (
            statistics.median(values) for values in zip(*results[name][stretch]))
        print(f"    {name:14} {cpu:12.2f} {wakeups:9.0f} {main:11.0f} {main_preempted:10.0f} {others:13.0f} "
              f"{others_preempted:10.0f}")
if detail:
    for (name, stretch), totals in thread_totals.items():
        print(f"{name} ({stretch}): by thread, per minute (all runs)")
        scale = 60.0 / thread_seconds[(name, stretch)]
        for thread, (cpu_ns, wakeups) in sorted(totals.items(), key=lambda item: -item[1][1]):
            if wakeups or cpu_ns:
                print(f"    {thread:28} processor {cpu_ns / 1e6 * scale:8.2f} ms   wake-ups {wakeups * scale:7.1f}")
