#!/usr/bin/env python3
"""The installer under Wine: a silent installation, the program started
through its Start-menu entry (the per-user folder, COM1 reaching the card),
a silent uninstallation that leaves nothing of the installation behind."""
import glob
import os
import subprocess

import wine_session as w
from wine_session import h

NAME = "RS232-Relais-Velmora"
KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\rs232-relais"


def install_dir(s):
    return s.drive_c("Program Files", NAME)


def shortcut(s):
    return s.drive_c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", NAME + ".lnk")


def run_to_end(s, argv, what):
    """Runs a Windows program and waits for it and everything it started
    (an uninstaller runs on from a copy of itself)."""
    result = subprocess.run([w.WINE] + argv, env=s.env(), capture_output=True, timeout=300)
    subprocess.run(["wineserver", "-w"], env=s.env(), timeout=300)
    h.check(result.returncode == 0, "%s: exit status %d\n%s" % (what, result.returncode, result.stderr[-2000:]))


def registry_has_key(s):
    result = subprocess.run([w.WINE, "reg", "query", KEY], env=s.env(), capture_output=True, timeout=120)
    return result.returncode == 0


def user_folders(s):
    return glob.glob(s.drive_c("users", "*", "AppData", "Roaming", "rs232-relais"))


def test_silent_install_start_from_the_menu_and_uninstall(s):
    card = s.start_card("--quiet")
    before = set(os.listdir(s.drive_c()))
    run_to_end(s, [s.args.installer, "/S"], "the installation")

    folder = install_dir(s)
    for name in ("rs232-relais.exe", "rs232-relais-ctl.exe", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll",
                 os.path.join("platforms", "qwindows.dll"), os.path.join("styles", "qwindowsvistastyle.dll"),
                 "LICENSE.txt", "rs232-relais.ico", "uninstall.exe"):
        h.check(os.path.isfile(os.path.join(folder, name)), "not installed: %s" % name)
    h.check(glob.glob(os.path.join(folder, "**", "Init.txt"), recursive=True), "no example Init.txt")
    h.check(os.path.isfile(shortcut(s)), "no Start-menu entry")
    h.check(registry_has_key(s), "no uninstall entry")

    # The Start-menu entry, as Explorer starts it: the per-user folder gets
    # the example files, whose Init.txt names COM1.
    for stale in user_folders(s):
        subprocess.run(["rm", "-rf", stale], check=True)
    s.program = s._spawn([w.WINE, "start", "/wait", s.windows_path(shortcut(s))], "program.log", env=s.env())
    window = s.window(h.CONTROL_CAPTION, bound=60)
    card.wait_received(b"0", "the program from the menu entry to send \"0\"")
    made = user_folders(s)
    h.check(len(made) == 1 and sorted(os.listdir(made[0])) == ["Init.txt", "ledoff.bmp", "ledon.bmp"],
            "the per-user folder: %s" % [sorted(os.listdir(f)) for f in made])
    window.click(h.RELAY_BUTTONS[2])
    card.wait_received(b"03")
    window.click(h.BEENDEN)
    h.wait_for(lambda: s.program.poll() is not None, "Beenden to end the program", bound=30)

    run_to_end(s, [os.path.join(folder, "uninstall.exe"), "/S"], "the uninstallation")
    h.wait_for(lambda: not os.path.exists(folder), "the installation folder to go")
    h.check(not os.path.exists(shortcut(s)), "the Start-menu entry stayed")
    h.check(not registry_has_key(s), "the uninstall entry stayed")
    h.check(set(os.listdir(s.drive_c())) == before, "left in C:\\: %s" % (set(os.listdir(s.drive_c())) - before))
    # The user's settings stay theirs.
    h.check(user_folders(s), "the per-user folder went with the program")


if __name__ == "__main__":
    w.main(globals())
