"""A card named in Init.txt, as a user with a USB adapter sets it up: the
unplugged card is reset by itself when it comes back, and --list-ports tells
the mapping without a display."""
import os
import subprocess

import harness as h


def error_boxes(s, window):
    return [w for w in s.windows(h.CONTROL_CAPTION) if w != window.id]


def test_a_card_that_comes_back_is_reset_without_a_click(s):
    card = s.start_card("--quiet")
    s.copy_example()
    with open(os.path.join(s.work, "Init.txt"), "ab") as init:
        init.write(b"COM1=" + card.link.encode() + b"\r\n")
    # An empty variable leaves the choice to Init.txt.
    s.start_program(COM1="")
    window = s.window(h.CONTROL_CAPTION)
    card.wait_received(b"0", "the first activation to send \"0\" to the card of Init.txt")
    window.click(h.RELAY_BUTTONS[1])
    card.wait_received(b"02")

    card.control("vanish")
    boxes = h.wait_for(lambda: error_boxes(s, window), "an error box after the card vanished")
    box = h.Window(s, boxes[0])
    box.screenshot("lost")
    box.activate()
    s.key("Return")
    h.wait_for(lambda: not error_boxes(s, window), "the error box to close")

    card.control("return")
    card.wait_received(b"020", "\"0\" on the returned card without a click")
    h.wait_for(lambda: not h.is_lit(window.pixel(h.LEDS[1])), "LED 2 to go out")
    window.click(h.RELAY_BUTTONS[4])
    card.wait_received(b"0205")
    h.check(not error_boxes(s, window), "an error box after the card came back")
    h.check(s.active_window() == window.id, "the control window is no longer the active one")


def test_list_ports_tells_the_mapping_without_a_display(s):
    with open(os.path.join(s.work, "Init.txt"), "wb") as init:
        init.write(b"Relais1=Pumpe\r\nCOM2=/dev/serial/by-id/usb-Relaiskarte-if00-port0\r\n")
    # COM2 from Init.txt; the others in this test's folder as the session
    # gives them (the defaults, /dev/ttySn, are the unit tests' business).
    env = s.env(COM1=os.path.join(s.dir, "card"), COM2="")
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    result = subprocess.run([s.args.program, "--list-ports"], cwd=s.work, env=env, capture_output=True,
                            timeout=h.BOUND)
    out = result.stdout.decode()
    print(out)
    h.check(result.returncode == 0, "exit status %d: %s" % (result.returncode, result.stderr.decode()))
    lines = out.splitlines()
    h.check(lines[0] == "Serielle Geräte:", "no device list first: %r" % lines)
    ports = lines[lines.index("Ports:") + 1:]
    h.check(ports[0] == "    COM1 = %s (Umgebung), fehlt" % os.path.join(s.dir, "card"), ports[0])
    h.check(ports[1] == "    COM2 = /dev/serial/by-id/usb-Relaiskarte-if00-port0 (Init.txt), fehlt", ports[1])
    h.check(ports[2] == "    COM3 = %s (Umgebung), fehlt" % os.path.join(s.dir, "absent-COM3"), ports[2])
    h.check(ports[3] == "    COM4 = %s (Umgebung), fehlt" % os.path.join(s.dir, "absent-COM4"), ports[3])
    h.check(len(ports) == 4, "more lines than the four ports: %r" % ports)

    # The folder an option names is the one whose Init.txt counts.
    elsewhere = subprocess.run([s.args.program, "--dir", s.work, "--list-ports"], cwd=s.dir, env=env,
                               capture_output=True, timeout=h.BOUND)
    h.check(elsewhere.returncode == 0 and elsewhere.stdout.decode() == out,
            "--dir gives another list: %r" % elsewhere.stdout.decode())



def test_relative_ports_mean_the_same_device_from_any_folder(s):
    card = s.start_card("--quiet")
    s.copy_example()
    os.symlink(card.link, os.path.join(s.work, "mycard"))
    with open(os.path.join(s.work, "Init.txt"), "ab") as init:
        init.write(b"COM2=mycard\r\n")
    env = s.env(COM2="")
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    # A COMn= line is relative to the folder of its Init.txt, from wherever it is read.
    listed = subprocess.run([s.args.program, "--dir", s.work, "--list-ports"], cwd="/", env=env,
                            capture_output=True, timeout=h.BOUND)
    out = listed.stdout.decode()
    h.check(listed.returncode == 0, "exit status %d: %s" % (listed.returncode, listed.stderr.decode()))
    h.check("    COM2 = %s (Init.txt)\n" % os.path.join(s.work, "mycard") in out, out)

    # A variable is relative to the folder the program was started in, though
    # the window program then works in the folder --dir names.
    s.program = s._spawn([s.args.program, "--dir", s.work], "program.log", cwd=s.dir,
                         env=s.env(COM1=os.path.relpath(card.link, s.dir)))
    window = s.window(h.CONTROL_CAPTION)
    card.wait_received(b"0", "the first activation to send \"0\" to the card the relative variable names")
    h.check(not error_boxes(s, window), "an error box")

if __name__ == "__main__":
    h.main(globals())
