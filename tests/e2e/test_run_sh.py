"""./run.sh as a newcomer uses it: without COM1..COM4 it starts the simulated
card, the program talks to it, and the card ends with the program."""
import os
import subprocess

import harness as h


def run_sh(s, **env):
    base = {k: v for k, v in s.env().items() if k not in ("COM1", "COM2", "COM3", "COM4")}
    base.update(RELAIS_RUN_DIR=os.path.join(s.dir, "run"), RELAIS_BUILD_DIR=s.args.build, TMPDIR=s.dir)
    base.update(env)
    out = open(os.path.join(s.dir, "run.out"), "wb")
    proc = subprocess.Popen([os.path.join(s.args.repo, "run.sh")], env=base, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT)
    s.procs.append(proc)
    return proc


def output(s):
    return open(os.path.join(s.dir, "run.out"), encoding="utf-8", errors="replace").read()


def card_dirs(s):
    return [d for d in os.listdir(s.dir) if d.startswith("relaycard.")]


def test_run_sh_without_a_port_starts_the_simulated_card_and_ends_it_with_the_program(s):
    proc = run_sh(s)
    window = s.window(h.CONTROL_CAPTION, bound=120)   # may build first
    h.check(len(card_dirs(s)) == 1, "no card directory: %s" % os.listdir(s.dir))
    h.check("a simulated relay card stands in" in output(s), output(s))
    window.click(h.RELAY_BUTTONS[1])
    h.wait_for(lambda: "relays 1:AUS 2:EIN 3:AUS 4:AUS 5:AUS" in output(s), "the card to show relay 2 on")
    h.wait_for(lambda: h.is_lit(window.pixel(h.LEDS[1])), "LED 2 to light")
    run_dir = os.path.join(s.dir, "run")
    h.check(sorted(os.listdir(run_dir)) == ["Init.txt", "ledoff.bmp", "ledon.bmp"], os.listdir(run_dir))

    window.click(h.BEENDEN)
    h.wait_for(lambda: proc.poll() is not None, "run.sh to end with the program")
    h.check(proc.returncode == 0, "run.sh ended with %s: %s" % (proc.returncode, output(s)))
    # The card was waited for before its directory went.
    h.check(card_dirs(s) == [], "the card's directory is left: %s" % card_dirs(s))


def test_run_sh_keeps_the_users_init_txt(s):
    run_dir = os.path.join(s.dir, "run")
    os.mkdir(run_dir)
    mine = b"# mine\r\nRelais1=Pumpe\r\nComPort=1\r\n"
    open(os.path.join(run_dir, "Init.txt"), "wb").write(mine)
    proc = run_sh(s)
    window = s.window(h.CONTROL_CAPTION, bound=120)
    h.check(open(os.path.join(run_dir, "Init.txt"), "rb").read() == mine, "Init.txt was overwritten")
    h.check(sorted(os.listdir(run_dir)) == ["Init.txt", "ledoff.bmp", "ledon.bmp"], os.listdir(run_dir))
    window.click(h.BEENDEN)
    h.wait_for(lambda: proc.poll() is not None, "run.sh to end")


def test_run_sh_moves_the_old_folder_into_the_per_user_folder(s):
    home = os.path.join(s.dir, "home")
    old = os.path.join(home, ".local", "share", "rs232-relais")
    new = os.path.join(home, ".config", "rs232-relais")
    os.makedirs(old)
    os.makedirs(new)
    mine = b"# mine\r\nRelais1=Pumpe\r\nComPort=1\r\n"
    open(os.path.join(old, "Init.txt"), "wb").write(mine)
    open(os.path.join(old, "ledon.bmp"), "wb").write(b"old ledon")
    open(os.path.join(new, "ledon.bmp"), "wb").write(b"new ledon")
    proc = run_sh(s, HOME=home, RELAIS_RUN_DIR="", XDG_CONFIG_HOME="", XDG_DATA_HOME="")
    window = s.window(h.CONTROL_CAPTION, bound=120)
    h.check(sorted(os.listdir(new)) == ["Init.txt", "ledoff.bmp", "ledon.bmp"], os.listdir(new))
    h.check(open(os.path.join(new, "Init.txt"), "rb").read() == mine, "Init.txt was not moved")
    # A file the new place has already stays there, and the old one is left.
    h.check(open(os.path.join(new, "ledon.bmp"), "rb").read() == b"new ledon", "ledon.bmp was replaced")
    h.check(os.listdir(old) == ["ledon.bmp"], os.listdir(old))
    h.check(open(os.path.join(new, "ledoff.bmp"), "rb").read()
            == open(os.path.join(s.args.example, "ledoff.bmp"), "rb").read(), "ledoff.bmp not seeded")
    h.check("Moved %s/Init.txt" % old in output(s), output(s))
    window.click(h.BEENDEN)
    h.wait_for(lambda: proc.poll() is not None, "run.sh to end")


def test_run_sh_without_a_display_says_how_to_get_one(s):
    result = subprocess.run([os.path.join(s.args.repo, "run.sh")], capture_output=True, text=True,
                            env={k: v for k, v in os.environ.items()
                                 if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")},
                            timeout=h.BOUND)
    h.check(result.returncode == 1, "exit code %s" % result.returncode)
    h.check("no display" in result.stderr and "xvfb-run -a ./run.sh" in result.stderr, result.stderr)


if __name__ == "__main__":
    h.main(globals())
