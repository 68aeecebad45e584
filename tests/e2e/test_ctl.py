"""rs232-relais-ctl beside the window program: busy while the control window
holds the port, through once another window has taken the activation."""
import subprocess

import harness as h


def run_ctl(s, *args):
    # The session gives the other ports paths in its folder.
    return subprocess.run([s.args.ctl] + list(args), env=s.env(COM1=s.card.link), cwd=s.work,
                          capture_output=True, timeout=h.BOUND)


def test_ctl_is_busy_while_the_control_window_holds_the_port(s):
    card, window = s.start_with_card()

    busy = run_ctl(s, "--port", "COM1", "toggle", "3")
    err = busy.stderr.decode("utf-8", "replace")
    h.check(busy.returncode == 4, "exit status %d, not 4: %s" % (busy.returncode, err))
    lines = err.splitlines()
    h.check(lines[0] == "rs232-relais-ctl: Unable to open com port: 16.", "first line: %r" % err)
    h.check("Das Gerät ist belegt von:\n    rs232-relais (PID %d)\n" % s.program.pid in err,
            "no hint naming the holder: %r" % err)
    h.check(card.received() == b"0", "the card received %r" % card.received())

    # The information window takes the activation: the port is closed.
    window.click(h.ABOUT)
    about = s.window(h.ABOUT_CAPTION)
    h.wait_for(lambda: card.events("close"), "the program to close the port")
    through = run_ctl(s, "toggle", "3")
    h.check(through.returncode == 0, "exit status %d: %r" % (through.returncode, through.stderr))
    card.wait_received(b"03")

    # Back to the control window: it opens the port again and resets the card.
    about.click(h.ABOUT_OK)
    card.wait_received(b"030")


if __name__ == "__main__":
    h.main(globals())
