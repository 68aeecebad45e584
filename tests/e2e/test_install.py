"""The installed program: `cmake --install` into a staging root, its files
checked with the desktop's own validators, then started the way the menu
entry starts it; and the Debian package built from the same rules."""
import os
import re
import shutil
import subprocess

import harness as h

APP_ID = "de.velmora.rs232relais"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def run(argv, **kw):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)
    h.check(result.returncode == 0, "%s failed (%d): %s%s" % (" ".join(argv), result.returncode,
                                                            result.stdout, result.stderr))
    return result.stdout + result.stderr


def install(s):
    """Installs the build into <session>/root with prefix /usr; gives root."""
    root = os.path.join(s.dir, "root")
    run(["cmake", "--install", s.args.build, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=root))
    return root


def project_version(s):
    cache = open(os.path.join(s.args.build, "CMakeCache.txt")).read()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


def png_size(path):
    data = open(path, "rb").read(24)
    h.check(data[:8] == b"\x89PNG\r\n\x1a\n", "%s is not a PNG" % path)
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_installed_files_are_complete_and_valid(s):
    root = install(s)
    usr = os.path.join(root, "usr")
    version = project_version(s)
    expected = ["bin/rs232-relais", "bin/rs232-relais-card-simulator",
                "share/applications/%s.desktop" % APP_ID,
                "share/metainfo/%s.metainfo.xml" % APP_ID,
                "share/man/man1/rs232-relais.1.gz", "share/man/man1/rs232-relais-card-simulator.1.gz",
                "share/doc/rs232-relais/LICENSE", "share/doc/rs232-relais/copyright",
                "share/rs232-relais/Init.txt", "share/rs232-relais/ledon.bmp", "share/rs232-relais/ledoff.bmp"]
    expected += ["share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID) for n in ICON_SIZES]
    for path in expected:
        h.check(os.path.isfile(os.path.join(usr, path)), "not installed: " + path)
    for name in ("Init.txt", "ledon.bmp", "ledoff.bmp"):
        h.check(open(os.path.join(usr, "share/rs232-relais", name), "rb").read()
                == open(os.path.join(s.args.example, name), "rb").read(), "installed %s differs" % name)
    for n in ICON_SIZES:
        size = png_size(os.path.join(usr, "share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID)))
        h.check(size == (n, n), "the %d px icon is %s" % (n, size))

    desktop = os.path.join(usr, "share/applications/%s.desktop" % APP_ID)
    run(["desktop-file-validate", desktop])
    entry = open(desktop, encoding="utf-8").read()
    h.check(re.search(r"^Exec=rs232-relais --user-folder$", entry, re.M), entry)
    h.check(re.search(r"^Icon=%s$" % APP_ID, entry, re.M), entry)
    h.check(re.search(r"^Comment\[de\]=.+", entry, re.M) and re.search(r"^Comment=.+", entry, re.M), entry)
    metainfo = os.path.join(usr, "share/metainfo/%s.metainfo.xml" % APP_ID)
    run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
    h.check('<release version="%s"' % version in open(metainfo, encoding="utf-8").read(), "metainfo version")

    for page, title in (("rs232-relais", "RS232-RELAIS(1)"),
                        ("rs232-relais-card-simulator", "RS232-RELAIS-CARD-SIMULATOR(1)")):
        text = run(["man", "-l", os.path.join(usr, "share/man/man1/%s.1.gz" % page)],
                   env=dict(os.environ, MANWIDTH="80"))
        text = re.sub(r".\x08", "", text)  # bold and underline as overstrikes
        h.check(title in text and "NAME" in text and "rs232-relais %s" % version in text, text[:500])
        h.check("warning" not in text.lower(), text)

    # --help and --version need no display; a wrong option is an error.
    bare = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    program = os.path.join(usr, "bin/rs232-relais")
    help_text = run([program, "--help"], env=bare)
    h.check(help_text.startswith("usage: rs232-relais") and "--user-folder" in help_text, help_text)
    h.check(run([program, "--version"], env=bare) == "rs232-relais %s\n" % version, "--version")
    wrong = subprocess.run([program, "--frobnicate"], env=bare, capture_output=True, text=True, timeout=20)
    h.check(wrong.returncode == 2 and wrong.stdout == "" and
            wrong.stderr.startswith("rs232-relais: unknown option --frobnicate\nusage: "), repr(wrong))
    sim_help = run([os.path.join(usr, "bin/rs232-relais-card-simulator"), "--help"], env=bare)
    h.check(sim_help.startswith("usage: rs232-relais-card-simulator"), sim_help)


def test_installed_program_starts_like_the_menu_entry(s):
    root = install(s)
    usr = os.path.join(root, "usr")
    entry = open(os.path.join(usr, "share/applications/%s.desktop" % APP_ID), encoding="utf-8").read()
    argv = re.search(r"^Exec=(.*)$", entry, re.M).group(1).split()
    argv[0] = os.path.join(usr, "bin", argv[0])
    home = os.path.join(s.dir, "home")
    os.mkdir(home)
    card = s.start_card("--quiet")
    # Only the installation's own data folder (found from the program's
    # place) can seed the per-user folder.
    env = s.env(HOME=home, COM1=card.link, XDG_DATA_DIRS=os.path.join(s.dir, "no-data"))
    env.pop("XDG_CONFIG_HOME", None)
    s.program = s._spawn(argv, "program.log", cwd="/", env=env)

    window = s.window(h.CONTROL_CAPTION)
    card.wait_received(b"0", "the first activation to send \"0\"")
    folder = os.path.join(home, ".config", "rs232-relais")
    h.check(sorted(os.listdir(folder)) == ["Init.txt", "ledoff.bmp", "ledon.bmp"], os.listdir(folder))
    for name in os.listdir(folder):
        h.check(open(os.path.join(folder, name), "rb").read()
                == open(os.path.join(s.args.example, name), "rb").read(), "seeded %s differs" % name)
    window.click(h.RELAY_BUTTONS[2])
    card.wait_received(b"03")
    h.wait_for(lambda: h.is_lit(window.pixel(h.LEDS[2])), "LED 3 to light")
    # No message box came up: no "Information" box, no second window with the title.
    h.check(s.windows("Information") == [], "an information box is shown")
    h.check(len(s.windows(h.CONTROL_CAPTION)) == 1, "an error box is shown")
    window.click(h.BEENDEN)
    h.wait_for(lambda: s.program.poll() is not None, "the program to end")
    h.check(s.program.returncode == 0, "exit code %s" % s.program.returncode)


def test_debian_package_holds_the_installation_and_its_dependencies(s):
    out = os.path.join(s.dir, "package")
    run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(s.args.build, "CPackConfig.cmake")])
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    h.check(len(debs) == 1, "packages: %s" % os.listdir(out))
    deb = os.path.join(out, debs[0])
    version = project_version(s)
    h.check(re.fullmatch(r"rs232-relais_%s_[a-z0-9]+\.deb" % re.escape(version), debs[0]), debs[0])

    fields = {f: run(["dpkg-deb", "-f", deb, f]).strip()
              for f in ("Package", "Version", "Maintainer", "Section", "Depends", "Description")}
    h.check(fields["Package"] == "rs232-relais" and fields["Version"] == version, fields)
    h.check(fields["Section"] == "electronics" and "<" in fields["Maintainer"], fields)
    for library in ("libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6"):
        h.check(re.search(r"(^|, )%s( \(|,|$)" % re.escape(library), fields["Depends"]),
                "Depends lacks %s: %s" % (library, fields["Depends"]))

    files = run(["dpkg-deb", "-c", deb])
    for path in ("./usr/bin/rs232-relais", "./usr/bin/rs232-relais-card-simulator",
                 "./usr/share/applications/%s.desktop" % APP_ID, "./usr/share/metainfo/%s.metainfo.xml" % APP_ID,
                 "./usr/share/icons/hicolor/256x256/apps/%s.png" % APP_ID, "./usr/share/man/man1/rs232-relais.1.gz",
                 "./usr/share/doc/rs232-relais/copyright", "./usr/share/doc/rs232-relais/changelog.gz",
                 "./usr/share/rs232-relais/Init.txt"):
        h.check(re.search(r" %s$" % re.escape(path), files, re.M), "not in the package: %s\n%s" % (path, files))
    h.check(not re.search(r"^\S+ (?!root/root)", files, re.M), "files not owned by root:\n" + files)

    # Errors and warnings fail; the overrides' reasons are in data/lintian-overrides.
    if shutil.which("lintian"):
        report = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True,
                                text=True, timeout=300)
        h.check(report.returncode == 0, report.stdout + report.stderr)


if __name__ == "__main__":
    h.main(globals())
