"""The end-to-end harness (tests/e2e/harness.py) with the program under
Wine: a private Wine prefix, the simulated card's pseudo-terminal as COM1
of that prefix, and the modem-line fixture preloaded so that Wine's modem
line calls work on a pseudo-terminal.

One prefix serves all tests of a run (making one takes long); its Wine
server is ended after each test, for each test has an X server of its own.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness as h  # noqa: E402

CONTROL_CAPTION = h.CONTROL_CAPTION
# Debian installs the 64-bit loader outside PATH.
WINE = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine64"


def wine_env(args, **extra):
    env = dict(os.environ)
    env.update(WINEPREFIX=args.prefix, WINEDEBUG="-all",
               # No downloads or dialogs for Mono and Gecko in a new prefix.
               WINEDLLOVERRIDES="mscoree,mshtml=")
    if args.fixture:
        env["LD_PRELOAD"] = args.fixture
    env.update(extra)
    return env


def make_prefix(args):
    """Creates the prefix once, with no serial port mapped: Wine maps COMn to
    /dev/ttySn by default, and those are the machine's own devices."""
    if os.path.exists(os.path.join(args.prefix, "system.reg")):
        return
    subprocess.run(["wineboot", "--init"], env=wine_env(args, DISPLAY=""), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run(["wineserver", "-w"], env=wine_env(args), check=True, timeout=300)


def map_com1(args, device):
    """COM1 of the prefix is device; COM2..COM9 are nothing."""
    ports = ['"COM%d"=""' % n for n in range(2, 10)]
    reg = os.path.join(args.prefix, "ports.reg")
    with open(reg, "w") as out:
        out.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n")
        out.write('"COM1"="%s"\n' % device.replace("\\", "\\\\"))
        out.write("\n".join(ports) + "\n")
    subprocess.run([WINE, "regedit", "/S", reg], env=wine_env(args, DISPLAY=""), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    subprocess.run(["wineserver", "-w"], env=wine_env(args), check=True, timeout=120)
    dosdevices = os.path.join(args.prefix, "dosdevices")
    for name in os.listdir(dosdevices):
        if name.startswith("com"):
            os.unlink(os.path.join(dosdevices, name))
    os.symlink(device, os.path.join(dosdevices, "com1"))


class WineSession(h.Session):
    """A session whose program runs under Wine."""

    def env(self, **extra):
        env = super().env(**extra)
        # Under Wine the COMn a program opens are the prefix's ports (above):
        # the Linux paths the base session gives them mean nothing there.
        for n in range(1, 5):
            if "COM%d" % n not in extra:
                env.pop("COM%d" % n, None)
        env.update(wine_env(self.args))
        # The fixture's modem lines: all off until a test sets them.
        env["RELAIS_MODEM_STATE"] = os.path.join(self.dir, "modem")
        env.update(extra)
        return env

    def start_card(self, *extra):
        card = super().start_card(*extra)
        # The link's target: Wine opens the device the link leads to.
        map_com1(self.args, os.path.realpath(card.link))
        return card

    def wine(self, argv, log="program.log", **kw):
        return self._spawn([WINE] + argv, log, env=self.env(), **kw)

    def start_program(self, *options, **env):
        self.program = self._spawn([WINE, self.args.program] + list(options), "program.log",
                                   cwd=self.work, env=self.env(**env))
        return self.program

    def close(self):
        subprocess.run(["wineserver", "-k"], env=wine_env(self.args), timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=wine_env(self.args), timeout=60)
        super().close()

    def windows_path(self, path):
        """The Unix path as Windows sees it: C: for what is inside the
        prefix's drive_c (Wine's start does not find a shortcut given by
        its Z: path), else Wine's Z: drive."""
        path = os.path.abspath(path)
        drive_c = os.path.abspath(self.drive_c())
        if path == drive_c or path.startswith(drive_c + os.sep):
            return "C:" + (path[len(drive_c):] or os.sep).replace("/", "\\")
        return "Z:" + path.replace("/", "\\")

    def drive_c(self, *parts):
        return os.path.join(self.args.prefix, "drive_c", *parts)


def main(tests):
    """As harness.main, with Wine's options."""
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="rs232-relais.exe")
    parser.add_argument("--sim", required=True, help="the Linux card simulator")
    parser.add_argument("--example", required=True)
    parser.add_argument("--prefix", required=True, help="the Wine prefix (made if missing)")
    parser.add_argument("--fixture", help="the modem-line fixture to preload")
    parser.add_argument("--installer", help="rs232-relais-<version>-setup-x64.exe")
    parser.add_argument("--screenshot", help="where to save a picture of the control window")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    # The programs run in folders of their own.
    for name in ("program", "sim", "example", "prefix", "fixture", "installer", "screenshot"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    make_prefix(args)
    h.Session = WineSession
    sys.argv = [sys.argv[0]]
    names = args.names or [n for n in tests if n.startswith("test_")]
    failed = 0
    for name in names:
        session = WineSession(args, name)
        try:
            session.start_x()
            tests[name](session)
            print("PASS", name, flush=True)
        except Exception:
            failed += 1
            print("FAIL", name)
            import traceback
            traceback.print_exc()
            for log in ("card.log", "program.log", "card.out", "install.log"):
                path = os.path.join(session.dir, log)
                if os.path.exists(path):
                    print("--- %s" % log)
                    print(open(path, encoding="latin-1").read()[-3000:])
            args.keep = True
        finally:
            session.close()
    print("%d passed, %d failed" % (len(names) - failed, failed))
    sys.exit(1 if failed else 0)
