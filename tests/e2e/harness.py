"""End-to-end harness: a real X server (Xvfb) with a window manager (openbox),
the simulated relay card, and the program in a working directory of its own.

Every wait polls a condition with a generous bound; nothing sleeps to
synchronise.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

BOUND = 20.0   # seconds for anything to happen

CONTROL_CAPTION = "RS232-Relais-Velmora"
SETTINGS_CAPTION = "Einstellungen"
ABOUT_CAPTION = "About the Author..."

# Client-area positions (left, top, width, height) of the control window.
RELAY_BUTTONS = [(16 + 80 * i, 88, 73, 49) for i in range(5)]
LEDS = [(40 + 80 * i, 56, 17, 17) for i in range(5)]
ALL_OFF = (104, 144, 305, 25)
RECEIVE_LIST = (16, 176, 393, 65)
KONFIGURATION = (16, 256, 113, 25)
ABOUT = (152, 256, 113, 25)
BEENDEN = (288, 256, 113, 25)
# Settings window.
SETTINGS_FIELDS = [(168, 72 + 40 * i, 129, 21) for i in range(5)]
RADIO_GROUP = (40, 88, 105, 137)
SETTINGS_OK = (40, 272, 89, 33)
SETTINGS_ABBRUCH = (216, 272, 89, 33)
# Information window.
ABOUT_OK = (232, 192, 113, 25)


def wait_for(condition, what, bound=BOUND):
    """Polls condition() until it gives something true; returns that."""
    end = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (bound, what))
        time.sleep(0.02)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Session:
    """One X server, window manager, card and program, ended together."""

    def __init__(self, args, name):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="relais-e2e-%s-" % name)
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        self.procs = []
        self.display = None
        self.card = None
        self.program = None

    # --- processes ---------------------------------------------------------

    def _spawn(self, argv, log, **kw):
        out = open(os.path.join(self.dir, log), "ab")
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def env(self, **extra):
        env = dict(os.environ)
        # Every port in this test's folder unless the test names its own (an
        # empty value leaves the choice to Init.txt): nothing a test starts
        # can reach a system device.
        for n in range(1, 5):
            env["COM%d" % n] = os.path.join(self.dir, "absent-COM%d" % n)
        env["DISPLAY"] = self.display
        env.pop("QT_QPA_PLATFORM", None)
        env.update(extra)
        return env

    def start_x(self, screen="1024x768"):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen + "x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
            stdout=open(os.path.join(self.dir, "xvfb.log"), "ab"), stderr=subprocess.STDOUT)
        self.procs.append(xvfb)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise AssertionError("Xvfb did not start: see %s/xvfb.log" % self.dir)
                number += chunk
        self.display = ":" + number.decode().strip()
        self._spawn(["openbox", "--sm-disable"], "openbox.log", env=self.env())
        # openbox has taken over once it names itself on the root window.
        wait_for(lambda: "window id" in self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False),
                 "openbox to manage the screen")

    def start_card(self, *extra):
        self.card = Card(self, list(extra))
        return self.card

    def copy_example(self, *names):
        for name in names or ("Init.txt", "ledon.bmp", "ledoff.bmp"):
            shutil.copy(os.path.join(self.args.example, name), self.work)

    def start_program(self, **env):
        if self.card and "COM1" not in env:
            env["COM1"] = self.card.link
        self.program = self._spawn([self.args.program], "program.log", cwd=self.work, env=self.env(**env))
        return self.program

    def start_with_card(self):
        """A quiet card, the example set and the program; gives the card and the
        control window once the first activation has sent its "0"."""
        card = self.start_card("--quiet")
        self.copy_example()
        self.start_program()
        window = self.window(CONTROL_CAPTION)
        card.wait_received(b"0", "the first activation to send \"0\"")
        return card, window

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.args.keep:
            print("kept", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # --- X -----------------------------------------------------------------

    def x(self, argv, check=True):
        result = subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=BOUND)
        if check and result.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(argv), result.stderr.strip()))
        return result.stdout

    def windows(self, caption):
        """Visible windows with exactly this caption."""
        out = self.x(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(caption)], check=False)
        return [int(w) for w in out.split()]

    def window(self, caption, bound=BOUND):
        return Window(self, wait_for(lambda: self.windows(caption), "a window \"%s\"" % caption, bound)[0])

    def wait_gone(self, caption):
        wait_for(lambda: not self.windows(caption), "the window \"%s\" to close" % caption)

    def to_another_application_and_back(self, window, name):
        """Gives the focus to another X client, then back to window."""
        other = subprocess.Popen(["xmessage", "-geometry", "+600+500", "another program"], env=self.env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(other)
        message = self.window("xmessage")
        message.activate()
        wait_for(lambda: self.active_window() == message.id, "the other client to take the focus")
        window.activate()
        wait_for(lambda: self.active_window() == window.id, "the %s to have the focus again" % name)

    def active_window(self):
        out = self.x(["xdotool", "getactivewindow"], check=False).strip()
        return int(out) if out else None

    def pointer(self):
        out = self.x(["xdotool", "getmouselocation", "--shell"])
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def screenshot(self, name="screen"):
        """The whole screen as a Picture (taken with ImageMagick's import)."""
        path = os.path.join(self.dir, name + ".ppm")
        self.x(["import", "-window", "root", path])
        return Picture(path)

    def key(self, *keys):
        self.x(["xdotool", "key", "--clearmodifiers"] + list(keys))

    def type(self, text):
        self.x(["xdotool", "type", "--clearmodifiers", "--delay", "30", text])


class Window:
    def __init__(self, session, wid):
        self.session = session
        self.id = wid

    def origin(self):
        """Screen position of the client area's top-left pixel."""
        out = self.session.x(["xwininfo", "-id", str(self.id)])
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", out).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", out).group(1))
        return x, y

    def size(self):
        out = self.session.x(["xwininfo", "-id", str(self.id)])
        return (int(re.search(r"Width:\s+(\d+)", out).group(1)),
                int(re.search(r"Height:\s+(\d+)", out).group(1)))

    def click(self, rect):
        """Clicks the middle of a control given as (left, top, width, height)."""
        left, top, width, height = rect
        x0, y0 = self.origin()
        target = (x0 + left + width // 2, y0 + top + height // 2)
        # Not "mousemove --sync": it waits for a motion event, which never
        # comes when the pointer is there already.
        self.session.x(["xdotool", "mousemove", str(target[0]), str(target[1])])
        wait_for(lambda: self.session.pointer() == target, "the pointer to reach %s" % (target,))
        self.session.x(["xdotool", "click", "1"])

    def activate(self):
        self.session.x(["xdotool", "windowactivate", "--sync", str(self.id)])

    def screenshot(self, name="window"):
        """The client area as a Picture, in client coordinates."""
        path = os.path.join(self.session.dir, name + ".ppm")
        self.session.x(["import", "-window", str(self.id), path])
        return Picture(path)

    def pixel(self, rect, picture=None):
        """The colour at the middle of a control, from a screenshot."""
        picture = picture or self.screenshot()
        left, top, width, height = rect
        return picture.pixel(left + width // 2, top + height // 2)


class Picture:
    """A binary PPM (P6) image."""

    def __init__(self, path):
        data = open(path, "rb").read()
        fields = []
        pos = 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        check(fields[0] == b"P6", "not a binary PPM: %s" % path)
        self.width, self.height, maxval = int(fields[1]), int(fields[2]), int(fields[3])
        self.scale = 1 if maxval < 256 else 2
        self.pixels = data[pos + 1:]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3 * self.scale
        p = self.pixels
        return tuple(p[i + k * self.scale] for k in range(3))


def is_lit(rgb):
    """A lit LED is red; an unlit one is grey."""
    r, g, b = rgb
    return r > 150 and r > g + 60 and r > b + 60


def is_grey(rgb):
    r, g, b = rgb
    return max(r, g, b) - min(r, g, b) < 40


class Card:
    """The simulated card, with its byte log."""

    def __init__(self, session, extra):
        self.session = session
        self.link = os.path.join(session.dir, "card")
        self.log = os.path.join(session.dir, "card.log")
        self.control_path = os.path.join(session.dir, "card.control")
        self.proc = session._spawn([session.args.sim, "--link", self.link, "--log", self.log,
                                    "--control", self.control_path] + extra, "card.out")
        wait_for(lambda: self.events("start"), "the card to start")

    def events(self, prefix=""):
        """The log's events without their times, e.g. 'rx 30 "0"', 'open'."""
        try:
            lines = open(self.log, encoding="latin-1").read().splitlines()
        except FileNotFoundError:
            return []
        events = [line.split(" ", 1)[1] for line in lines if " " in line]
        return [e for e in events if e.startswith(prefix)]

    def received(self):
        return bytes(int(e.split()[1], 16) for e in self.events("rx "))

    def wait_received(self, expected, what=None):
        wait_for(lambda: self.received() == expected,
                 what or "the card to have received %r (has %r)" % (expected, self.received()))

    def control(self, line):
        fd = os.open(self.control_path, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)


def main(tests):
    """Runs the named test functions, each in a session of its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--repo", help="the source tree, for tests of its scripts")
    parser.add_argument("--build", help="the build directory of --program")
    parser.add_argument("--ctl", help="the command-line tool rs232-relais-ctl")
    parser.add_argument("--keep", action="store_true", help="keep the session's directory")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    names = args.names or [n for n in tests if n.startswith("test_")]
    failed = 0
    for name in names:
        session = Session(args, name)
        try:
            # A test may ask for another screen size with a "screen" attribute.
            session.start_x(getattr(tests[name], "screen", "1024x768"))
            tests[name](session)
            print("PASS", name)
        except Exception:
            failed += 1
            print("FAIL", name)
            traceback.print_exc()
            for log in ("card.log", "program.log", "card.out"):
                path = os.path.join(session.dir, log)
                if os.path.exists(path):
                    print("--- %s" % log)
                    print(open(path, encoding="latin-1").read()[-3000:])
            args.keep = True
        finally:
            session.close()
    print("%d passed, %d failed" % (len(names) - failed, failed))
    sys.exit(1 if failed else 0)
