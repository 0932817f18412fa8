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
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
programs = {"bare": [f"{build}/bench/bench_bare_window"], "velmora": [f"{build}/velmora"]}
for extra in sys.argv[3:]:
    name, _, program = extra.partition("=")
    programs[name] = [program]
keyring_services = ["app.velmora.auth", "app.velmora.personalization", "app.velmora.history.local"]
idle_seconds = float(os.environ.get("VELMORA_BENCH_IDLE_SECONDS", "60"))
detail = os.environ.get("VELMORA_BENCH_PROCESS_DETAIL") == "1"

host = subprocess.Popen([f"{build}/bench/bench_tray_host"], stdout=subprocess.PIPE, text=True)
if host.stdout.readline().strip() != "ready":
    sys.exit("the tray host did not start")
account_server = subprocess.Popen([f"{build}/bench/bench_signed_in_backend", "serve"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
ready, _, backend_url = account_server.stdout.readline().strip().partition(" ")
if ready != "ready":
    sys.exit("the stand-in backend did not start")


class Keyboard:
    """Keys typed into whatever window has the X focus, through XTest."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            sys.exit("no X display")

    def _code(self, keysym):
        return self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(keysym.encode()))

    def press(self, keysym, shift=False):
        shift_code = self._code("Shift_L")
        code = self._code(keysym)
        if shift:
            self.xtst.XTestFakeKeyEvent(self.display, shift_code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        if shift:
            self.xtst.XTestFakeKeyEvent(self.display, shift_code, 0, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.03)

    def type(self, text):
        names = {"@": ("2", True), ".": ("period", False)}
        for character in text:
            keysym, shift = names.get(character, (character, False))
            self.press(keysym, shift)


keyboard = Keyboard()


def clear_keyring():
    for service in keyring_services:
        subprocess.run(["secret-tool", "clear", "service", service], check=False)


def per_thread(pid):
    """Processor nanoseconds and context switches so far of each thread alive now."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as schedstat:
                cpu_ns = int(schedstat.read().split()[0])
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
        threads[tid] = (name, cpu_ns, switches)
    return threads


thread_totals = {}


def idle_stretch(name, pid):
    """Processor milliseconds and wake-ups per minute over one idle stretch, each thread against its own
    count at the start (a thread that began meanwhile from zero)."""
    before = per_thread(pid)
    time.sleep(idle_seconds)
    after = per_thread(pid)
    cpu = switches = 0
    totals = thread_totals.setdefault(name, {})
    for tid, (thread, cpu_ns, count) in after.items():
        _, cpu_was, count_was = before.get(tid, (thread, 0, 0))
        cpu += cpu_ns - cpu_was
        switches += count - count_was
        if detail:
            thread_cpu, thread_switches = totals.get(thread, (0, 0))
            totals[thread] = (thread_cpu + cpu_ns - cpu_was, thread_switches + count - count_was)
    per_minute = 60.0 / idle_seconds
    return cpu / 1e6 * per_minute, switches * per_minute


def one_run(name, command):
    home = tempfile.mkdtemp(prefix="velmora-bench-")
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_STATE_HOME=f"{home}/.local/state", XDG_CACHE_HOME=f"{home}/.cache", XDG_RUNTIME_DIR=runtime,
               QT_QPA_PLATFORM="xcb", VELMORA_BACKEND_URL=backend_url, LANG="C.UTF-8")
    env.pop("VELMORA_TEST_DESKTOP", None)
    bare = name == "bare"
    if not bare:
        clear_keyring()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Settled: the splash over (1.8 s), what opens after the window has opened.
    time.sleep(4.0)
    email = idle_stretch(f"{name} (e-mail page)", process.pid)
    if not bare:
        keyboard.type("bench@example.com")
        keyboard.press("Tab")  # Continue is disabled: the consent box
        keyboard.press("space")
        keyboard.press("Tab", shift=True)  # Continue, enabled now
        keyboard.press("Tab", shift=True)  # the address
        keyboard.press("Return")
        sent = time.monotonic()
        time.sleep(1.5)  # the code page, its boxes focused
        keyboard.type("000000")
        time.sleep(1.5)  # refused: the message, the boxes empty again
    code = idle_stretch(f"{name} (code page)", process.pid)
    # The countdown over (and a moment for what its end started), the page as it stays.
    if not bare:
        time.sleep(max(0.0, sent + 62 - time.monotonic()))
    after = idle_stretch(f"{name} (code page, countdown over)", process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    shutil.rmtree(home, ignore_errors=True)
    return email + code + after


results = {name: ([], [], [], [], [], []) for name in programs}
for _ in range(runs):
    for name, command in programs.items():
        for values, value in zip(results[name], one_run(name, command)):
            values.append(value)
host.kill()
clear_keyring()
account_server.stdin.close()
account_server.wait()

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
