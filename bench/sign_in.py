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
import ctypes
import glob
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
delay = sys.argv[3] if len(sys.argv) > 3 else "3400"
watch_seconds = float(os.environ.get("VELMORA_BENCH_WATCH_SECONDS", "6"))
sample_stacks = os.environ.get("VELMORA_BENCH_SAMPLE_STACKS") == "1"
keyring_services = ["app.velmora.auth", "app.velmora.personalization", "app.velmora.history.local"]

host = subprocess.Popen([f"{build}/bench/bench_tray_host"], stdout=subprocess.PIPE, text=True)
if host.stdout.readline().strip() != "ready":
    sys.exit("the tray host did not start")
server_log = tempfile.NamedTemporaryFile(mode="w+", prefix="velmora-bench-backend-")
account_server = subprocess.Popen([f"{build}/bench/bench_signed_in_backend", "serve-signin", delay],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=server_log, text=True)
ready, _, backend_url = account_server.stdout.readline().strip().partition(" ")
if ready != "ready":
    sys.exit("the stand-in backend did not start")


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int)]


class Display:
    """Keys typed into whatever window has the X focus, through XTest, and a fingerprint of the screen."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        x = self.x11
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = x.XOpenDisplay(None)
        if not self.display:
            sys.exit("no X display")
        self.width = x.XDisplayWidth(self.display, 0)
        self.height = x.XDisplayHeight(self.display, 0)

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

    def screen(self):
        image = self.x11.XGetImage(self.display, self.x11.XDefaultRootWindow(self.display), 0, 0, self.width,
                                   self.height, 0xFFFFFFFF, 2)  # ZPixmap
        fields = XImage.from_address(image)
        digest = hashlib.md5(ctypes.string_at(fields.data, fields.bytes_per_line * fields.height)).hexdigest()
        self.x11.XFree(fields.data)
        self.x11.XFree(image)
        return digest


display = Display()


def clear_keyring():
    for service in keyring_services:
        subprocess.run(["secret-tool", "clear", "service", service], check=False)


def recorded_step(home):
    for path in glob.glob(f"{home}/.config/**/*.json", recursive=True):
        try:
            with open(path) as file:
                values = json.load(file)
        except (OSError, ValueError):
            continue
        if isinstance(values, dict) and "onboardStep" in values:
            return values["onboardStep"]
    return None


def sample_main_thread(pid, since, until, stacks):
    while time.monotonic() < until:
        result = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply 1 bt 40"],
                                capture_output=True, text=True)
        frames = "\n".join(line for line in result.stdout.splitlines() if line.startswith("#"))
        stacks.append((time.monotonic() - since, frames))
        time.sleep(0.2)


def one_run(number):
    clear_keyring()
    home = tempfile.mkdtemp(prefix="velmora-bench-")
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_STATE_HOME=f"{home}/.local/state", XDG_CACHE_HOME=f"{home}/.cache", XDG_RUNTIME_DIR=runtime,
               QT_QPA_PLATFORM="xcb", VELMORA_BACKEND_URL=backend_url, LANG="C.UTF-8")
    env.pop("VELMORA_TEST_DESKTOP", None)
    # The account's device: the stand-in knows the session on this device only.
    subprocess.run([f"{build}/bench/bench_signed_in_backend", "prepare-device"], env=env, check=True)
    process = subprocess.Popen([f"{build}/velmora"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    time.sleep(4.0)  # the splash over
    display.type("bench@example.com")
    display.press("Tab")  # Continue is disabled: the consent box
    display.press("space")
    display.press("Tab", shift=True)  # Continue, enabled now
    display.press("Tab", shift=True)  # the address
    display.press("Return")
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
        step = recorded_step(home)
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
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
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
host.kill()
clear_keyring()
account_server.stdin.close()
account_server.wait()
pages = [page for page, _ in results if page is not None]
screens = [screen for _, screen in results if screen is not None]
print(f"sixth digit to the talk-key page, median of {runs} runs, sync exchange answered {delay} ms late: "
      f"recorded {statistics.median(pages) if pages else float('nan'):.0f} ms, "
      f"on screen {statistics.median(screens) if screens else float('nan'):.0f} ms")
