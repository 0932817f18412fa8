"""What the whole-program benchmarks (first_run.py, sign_in.py, startup.py) share to drive Velmora: the minimal
tray host and the stand-in backend they start, the fresh home each program runs in, Velmora's keyring items,
keys typed and the screen read through X, the onboarding step the program records, and each thread's processor
time and wake-ups from /proc (at the ends of a stretch, or all through it so that threads that end count too).

The scripts run as bench/<script>.py, so this module sits beside them on their import path.
"""
import ctypes
import glob
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

KEYRING_SERVICES = ["app.velmora.auth", "app.velmora.personalization", "app.velmora.history.local"]


def start_tray_host(build):
    """The minimal tray host (bench_tray_host), owning the X tray selection once it has said it is ready."""
    host = subprocess.Popen([f"{build}/bench/bench_tray_host"], stdout=subprocess.PIPE, text=True)
    if host.stdout.readline().strip() != "ready":
        sys.exit("the tray host did not start")
    return host


def start_backend(build, mode, *arguments, stderr=None):
    """The stand-in backend on loopback (bench_signed_in_backend MODE ...) and the address it serves at. It runs
    until its standard input closes (finish)."""
    server = subprocess.Popen([f"{build}/bench/bench_signed_in_backend", mode, *arguments], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=stderr, text=True)
    ready, _, url = server.stdout.readline().strip().partition(" ")
    if ready != "ready":
        sys.exit("the stand-in backend did not start")
    return server, url


def finish(host, backend):
    """The tray host and the stand-in backend ended, and no sign-in left behind in the keyring."""
    host.kill()
    clear_keyring()
    backend.stdin.close()
    backend.wait()


def clear_keyring():
    """Velmora's items in the desktop's keyring, gone: the next run signs in afresh (or not at all)."""
    for service in KEYRING_SERVICES:
        subprocess.run(["secret-tool", "clear", "service", service], check=False)


def fresh_home(**variables):
    """A new temporary home and the environment of a program run in it: every XDG folder inside it, the xcb
    platform, and the variables given. The caller removes the home."""
    home = tempfile.mkdtemp(prefix="velmora-bench-")
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_STATE_HOME=f"{home}/.local/state", XDG_CACHE_HOME=f"{home}/.cache", XDG_RUNTIME_DIR=runtime,
               QT_QPA_PLATFORM="xcb", **variables)
    env.pop("VELMORA_TEST_DESKTOP", None)
    return home, env


def stop(process):
    """SIGTERM, then SIGKILL if the process has not ended within 10 s."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def add_programs(programs, arguments):
    """Further programs given on the command line as name=program."""
    for extra in arguments:
        name, _, program = extra.partition("=")
        programs[name] = [program]


def recorded_step(home):
    """The onboarding step the program has recorded in its settings under home, or None before it has."""
    for path in glob.glob(f"{home}/.config/**/*.json", recursive=True):
        try:
            with open(path) as file:
                values = json.load(file)
        except (OSError, ValueError):
            continue
        if isinstance(values, dict) and "onboardStep" in values:
            return values["onboardStep"]
    return None


def per_thread(pid):
    """Processor nanoseconds and context switches so far of each thread alive now, with its name."""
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


def idle_stretch(pid, seconds):
    """Each thread's name, processor nanoseconds and context switches over a stretch of seconds, for the threads
    alive at its end. Each thread counts against its own figures at the start (one that began meanwhile from
    zero): a thread that ended within the stretch takes its share with it, rather than making the sum go
    backwards."""
    before = per_thread(pid)
    time.sleep(seconds)
    after = per_thread(pid)
    stretch = []
    for tid, (name, cpu_ns, switches) in after.items():
        _, cpu_was, switches_were = before.get(tid, (name, 0, 0))
        stretch.append((name, cpu_ns - cpu_was, switches - switches_were))
    return stretch


def thread_figures(pid):
    """Each thread alive now: its name, processor nanoseconds, and voluntary and involuntary context switches
    so far."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as schedstat:
                cpu_ns = int(schedstat.read().split()[0])
            switches = {}
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    key, _, value = line.partition(":")
                    if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                        switches[key] = int(value)
        except (FileNotFoundError, ProcessLookupError):
            continue
        threads[int(tid)] = (name, cpu_ns, switches.get("voluntary_ctxt_switches", 0),
                             switches.get("nonvoluntary_ctxt_switches", 0))
    return threads


def watched_stretch(pid, seconds, every=0.25):
    """Each thread's share of a stretch of seconds, ended threads included: {tid: (name, processor
    nanoseconds, voluntary switches, involuntary switches)}. The threads are read every `every` seconds, so a
    thread that ends within the stretch keeps what it had used by its last reading (a thread that ends has
    mostly idled first: the toolkit's pool keeps its threads for 30 s); one that began within it counts from
    zero. A voluntary switch is a wake-up: the thread ran and went back to sleep."""
    first = thread_figures(pid)
    last = dict(first)
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(every, left))
        last.update(thread_figures(pid))
    stretch = {}
    for tid, (name, cpu_ns, voluntary, involuntary) in last.items():
        _, cpu_was, voluntary_was, involuntary_was = first.get(tid, (name, 0, 0, 0))
        stretch[tid] = (name, cpu_ns - cpu_was, voluntary - voluntary_was, involuntary - involuntary_was)
    return stretch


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

    def ask_for_code(self, address="bench@example.com"):
        """On the first-run window's e-mail page, the address typed, the consent ticked and a code asked for."""
        self.type(address)
        self.press("Tab")  # Continue is disabled: the consent box
        self.press("space")
        self.press("Tab", shift=True)  # Continue, enabled now
        self.press("Tab", shift=True)  # the address
        self.press("Return")

    def screen(self):
        image = self.x11.XGetImage(self.display, self.x11.XDefaultRootWindow(self.display), 0, 0, self.width,
                                   self.height, 0xFFFFFFFF, 2)  # ZPixmap
        fields = XImage.from_address(image)
        digest = hashlib.md5(ctypes.string_at(fields.data, fields.bytes_per_line * fields.height)).hexdigest()
        self.x11.XFree(fields.data)
        self.x11.XFree(image)
        return digest
