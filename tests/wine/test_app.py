#!/usr/bin/env python3
"""The window program's Windows build under Wine on Xvfb, with the simulated
card on COM1: the control window, a relay, the settings window."""
import os
import shutil

import wine_session as w
from wine_session import h

EXAMPLE_INIT = (b"Relais1=Relais1\r\nRelais2=Relais2\r\nRelais3=Relais3\r\n"
                b"Relais4=Relais4\r\nRelais5=Relais5\r\nComPort=1\r\n")


def start(s):
    """The example set in the working folder, the program started there
    without options: it reads that folder's Init.txt."""
    card = s.start_card("--quiet")
    s.copy_example()
    s.start_program()
    window = s.window(h.CONTROL_CAPTION, bound=60)
    card.wait_received(b"0", "the first activation to send \"0\"")
    return card, window


def test_control_window_sends_zero_and_relais3_sends_three(s):
    card, window = start(s)
    window.click(h.RELAY_BUTTONS[2])
    card.wait_received(b"03", "a click on Relais3 to send \"3\"")
    h.wait_for(lambda: h.is_lit(window.pixel(h.LEDS[2])), "LED 3 to light")
    h.check(all(h.is_grey(window.pixel(led)) for i, led in enumerate(h.LEDS) if i != 2), "another LED lit")
    if s.args.screenshot:
        # The picture in docs/: the whole screen, cropped to the window by the caller.
        picture = os.path.join(s.dir, "control.png")
        s.x(["import", "-window", "root", picture])
        shutil.copy(picture, s.args.screenshot)
    window.click(h.BEENDEN)
    h.wait_for(lambda: s.program.poll() is not None, "Beenden to end the program", bound=30)
    h.check(s.program.returncode == 0, "exit status %s" % s.program.returncode)
    h.wait_for(lambda: card.events("close"), "the port to be closed")


def test_settings_window_saves_init_txt(s):
    card, window = start(s)
    window.click(h.KONFIGURATION)
    settings = s.window(h.SETTINGS_CAPTION)
    h.wait_for(lambda: card.events("close"), "Konfiguration to close the port")
    settings.click(h.SETTINGS_FIELDS[2])
    s.key("ctrl+a")
    s.type("Licht")
    settings.click(h.SETTINGS_OK)
    s.wait_gone(h.SETTINGS_CAPTION)
    card.wait_received(b"000", "OK to send \"0\" twice")
    expected = EXAMPLE_INIT.replace(b"Relais3=Relais3", b"Relais3=Licht")
    init = os.path.join(s.work, "Init.txt")
    h.wait_for(lambda: open(init, "rb").read() == expected, "Init.txt to hold the new caption")
    # Saved by replacing the file: no temporary file stays beside it.
    h.check(sorted(os.listdir(s.work)) == ["Init.txt", "ledoff.bmp", "ledon.bmp"],
            "files left: %s" % sorted(os.listdir(s.work)))
    window.click(h.RELAY_BUTTONS[0])
    card.wait_received(b"0001", "the port to be open again")


if __name__ == "__main__":
    w.main(globals())
