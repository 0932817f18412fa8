#!/usr/bin/env python3
"""How long the page after the e-mail code takes to come, while the account's first sync exchange is slow.

Run inside the headless desktop with a keyring, after building (scripts/build.sh, with the targets velmora,
bench_signed_in_backend and bench_tray_host):

    scripts/with-desktop.sh scripts/with-keyring.sh bench/sign_in.py [build-dir] [runs] [sync-delay-ms]

Each run starts velmora signed out in a fresh temporary home, beside a minimal tray host, against a stand-in
backend on loopback (bench_signed_in_backend serve-signin), which takes every code and answers each sync
exchange sync-delay-ms (default 3400) late. The address, the consent and a code are typed with keys (XTest);
from the sixth digit on, the step the program records and the screen are watched. Printed per run: when each
later step was recorded, when the screen last changed within VELMORA_BENCH_WATCH_SECONDS (default 6), and when
the backend was asked for the sync exchange; then the medians. VELMORA_BENCH_SAMPLE_STACKS=1 also samples the
main thread's stack with gdb while watching (which slows the program: its times are then not figures).
VELMORA_BENCH_SLOW_ACCOUNT=1 answers the account and its keys as late too; VELMORA_BENCH_NO_ACCOUNT=1 leaves
the account out of the sign-in's answer, so the program binds it itself.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import driving

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
delay = sys.argv[3] if len(sys.argv) > 3 else "3400"
watch_seconds = float(os.environ.get("VELMORA_BENCH_WATCH_SECONDS", "6"))
sample_stacks = os.environ.get("VELMORA_BENCH_SAMPLE_STACKS") == "1"

host = driving.start_tray_host(build)
server_log = tempfile.NamedTemporaryFile(mode="w+", prefix="velmora-bench-backend-")
account_server, backend_url = driving.start_backend(build, "serve-signin", delay, stderr=server_log)
display = driving.Display()


def sample_main_thread(pid, since, until, stacks):
    while time.monotonic() < until:
        result = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply 1 bt 40"],
                                capture_output=True, text=True)
        frames = "\n".join(line for line in result.stdout.splitlines() if line.startswith("#"))
        stacks.append((time.monotonic() - since, frames))
        time.sleep(0.2)


def one_run(number):
    driving.clear_keyring()
    home, env = driving.fresh_home(VELMORA_BACKEND_URL=backend_url, LANG="C.UTF-8")
    # The account's device: the stand-in knows the session on this device only.
    subprocess.run([f"{build}/bench/bench_signed_in_backend", "prepare-device"], env=env, check=True)
    process = subprocess.Popen([f"{build}/velmora"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    time.sleep(4.0)  # the splash over
    display.ask_for_code()
    time.sleep(2.0)  # the code page, its boxes focused
    display.type("12345")
    time.sleep(0.5)
    steps, changes, stacks = [], [], []
    last_step, last_screen = "login", display.screen()
    digit_wall_ms = time.time() * 1000
    since = time.monotonic()
    display.press("6")
    sampler = None
    if sample_stacks:
        sampler = threading.Thread(target=sample_main_thread,
                                   args=(process.pid, since, since + watch_seconds, stacks))
        sampler.start()
    while time.monotonic() - since < watch_seconds:
        step = driving.recorded_step(home)
        now_ms = (time.monotonic() - since) * 1000
        if step and step != last_step:
            steps.append((step, now_ms))
            last_step = step
        screen = display.screen()
        if screen != last_screen:
            changes.append(now_ms)
            last_screen = screen
        time.sleep(0.01)
    if sampler:
        sampler.join()
    driving.stop(process)
    shutil.rmtree(home, ignore_errors=True)
    server_log.flush()
    server_log.seek(0)
    asked = [int(line.split()[-1]) - digit_wall_ms for line in server_log.read().splitlines()
             if line.startswith("sync exchange asked at")]
    asked = [ms for ms in asked if 0 <= ms <= watch_seconds * 1000]
    screen_text = f"screen last changed at {changes[-1]:.0f} ms" if changes else "the screen did not change"
    print(f"run {number}: steps " + ", ".join(f"{step} {ms:.0f} ms" for step, ms in steps) + f"; {screen_text}",
          end="")
    print("; sync exchange asked at " + (", ".join(f"{ms:.0f} ms" for ms in asked) or "(not within the watch)"))
    for at, frames in stacks:
        print(f"--- main thread at {at * 1000:.0f} ms\n{frames}")
    next_page = next((ms for step, ms in steps if step not in ("login", "mic", "accessibility")), None)
    return next_page, changes[-1] if changes else None


results = [one_run(number) for number in range(runs)]
driving.finish(host, account_server)
pages = [page for page, _ in results if page is not None]
screens = [screen for _, screen in results if screen is not None]
print(f"sixth digit to the talk-key page, median of {runs} runs, sync exchange answered {delay} ms late: "
      f"recorded {statistics.median(pages) if pages else float('nan'):.0f} ms, "
      f"on screen {statistics.median(screens) if screens else float('nan'):.0f} ms")
