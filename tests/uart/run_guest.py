#!/usr/bin/env python3
"""Runs uart_guest_tests inside a QEMU guest and plays the other end of its line.

    run_guest.py <static uart_guest_tests binary> [gtest arguments...]

Builds an initramfs (busybox, the test program, an init script) in a temporary
folder, boots the kernel under QEMU with the console on the first UART (copied
to this program's output) and the second UART on a telnet-mode socket that this
program serves: it answers the test program's requests (see UartGuestTest.cpp),
sends breaks as telnet IAC BREAK, and ends with the test program's exit code.
Exits 77 (skipped) with the reason when QEMU, a readable kernel or a static
busybox is missing. RELAIS_UART_KERNEL names another kernel image.
"""
import glob
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
EXIT_MARK = b"@@relais-uart-exit "
IAC, BREAK, XON, XOFF = 0xFF, 0xF3, 0x11, 0x13
GUEST_TIMEOUT_S = 240


def skip(reason):
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP)


def is_static_elf(path):
    """True for an ELF executable without a program interpreter."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return False
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            if struct.unpack("<I", f.read(4))[0] == 3:  # PT_INTERP
                return False
    return True


def find_kernel():
    wanted = os.environ.get("RELAIS_UART_KERNEL")
    candidates = [wanted] if wanted else sorted(glob.glob("/boot/vmlinuz-*"), reverse=True)
    if not candidates:
        skip("no kernel image in /boot (install linux-image-amd64 or set RELAIS_UART_KERNEL)")
    for path in candidates:
        if os.access(path, os.R_OK):
            return path
    if not os.path.exists(candidates[0]):
        skip(f"no kernel image {candidates[0]}")
    skip(f"kernel image {candidates[0]} is not readable by this user (some systems keep it root-only)")


def newc(entries):
    """A cpio archive (newc) of (name, mode, data, rdev) entries."""
    out = bytearray()
    for ino, (name, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        raw = name.encode() + b"\0"
        out += b"070701" + b"".join(b"%08X" % v for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(raw), 0))
        out += raw + b"\0" * (-(110 + len(raw)) % 4)
        out += data + b"\0" * (-len(data) % 4)
    return bytes(out)


INIT = b"""#!/bin/busybox sh
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox mount -t proc proc /proc
/uart_guest_tests --gtest_color=no %s
echo "@@relais-uart-exit $?"
/bin/busybox poweroff -f
"""


def build_initramfs(folder, busybox, tests, gtest_args):
    def read(path):
        with open(path, "rb") as f:
            return f.read()
    args = b" ".join(b"'" + a.encode().replace(b"'", b"") + b"'" for a in gtest_args)
    entries = [
        ("bin", 0o40755, b"", (0, 0)),
        ("dev", 0o40755, b"", (0, 0)),
        ("dev/console", 0o20600, b"", (5, 1)),
        ("proc", 0o40755, b"", (0, 0)),
        ("bin/busybox", 0o100755, read(busybox), (0, 0)),
        ("init", 0o100755, INIT % args, (0, 0)),
        ("uart_guest_tests", 0o100755, read(tests), (0, 0)),
        ("relais-uart-guest", 0o100644, b"", (0, 0)),
    ]
    path = os.path.join(folder, "initramfs.cpio")
    with open(path, "wb") as f:
        f.write(newc(entries))
    return path


class HostEnd:
    """The host's end of the guest's second UART, over QEMU's telnet socket."""

    def __init__(self, sock):
        self.sock = sock
        self.telnet = b""     # an IAC sequence being read
        self.request = None   # a request being read (\x05 takes a count)
        self.data = bytearray()
        self.first = self.last = None

    def send(self, data):
        self.sock.sendall(data.replace(bytes([IAC]), bytes([IAC, IAC])))

    def feed(self, chunk):
        for b in chunk:
            if self.telnet or b == IAC:
                self.telnet += bytes([b])
                t = self.telnet
                if len(t) == 2 and t[1] == IAC:
                    self.telnet = b""
                    self.byte(IAC)
                elif len(t) == 3 or (len(t) == 2 and t[1] < 0xFB):
                    self.telnet = b""  # negotiation: QEMU needs no answer
                continue
            self.byte(b)

    def byte(self, b):
        if self.request is not None:
            if b == ord("\n"):
                self.send(stream_pattern(int(self.request or b"0")))
                self.request = None
            else:
                self.request += bytes([b])
        elif b == 0x02:
            self.sock.sendall(bytes([IAC, BREAK]))
        elif b == 0x05:
            self.request = b""
        elif b == 0x06:
            ms = (self.last - self.first) * 1000 if self.first else 0.0
            self.send(b"%.1f " % ms + bytes(self.data) + b"\n")
            self.data.clear()
            self.first = self.last = None
        elif b == 0x10:
            self.send(bytes([XOFF]) + b"H")
        elif b == XON:
            self.send(bytes([XON]))
        else:
            now = time.monotonic()
            self.first = self.first or now
            self.last = now
            self.data.append(b)


def stream_pattern(count):
    return bytes(ord("A") + i % 26 for i in range(count))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    tests = sys.argv[1]
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        skip("qemu-system-x86_64 not found (Debian package qemu-system-x86)")
    kernel = find_kernel()
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not os.path.exists(busybox) or not is_static_elf(busybox):
        skip("no statically linked busybox (Debian package busybox-static)")
    if not is_static_elf(tests):
        sys.exit(f"{tests} is not statically linked")

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="relais-uart-") as folder:
        initrd = build_initramfs(folder, busybox, tests, sys.argv[2:])
        sock_path = os.path.join(folder, "line.sock")
        # Always TCG: the guest is small and boots in seconds under emulation,
        # while KVM under nested virtualisation may start and then print
        # nothing at all, and QEMU 7.2 refuses a fallback list ("kvm:tcg").
        accel = "tcg"
        cmd = [qemu, "-nodefaults", "-no-user-config", "-no-reboot", "-display", "none",
               "-accel", accel, "-m", "256", "-smp", "1",
               "-kernel", kernel, "-initrd", initrd,
               "-append", "console=ttyS0 quiet loglevel=3 panic=-1",
               "-serial", "stdio",
               "-chardev", f"socket,id=line,path={sock_path},server=on,wait=on,telnet=on",
               "-serial", "chardev:line"]
        print(f"{accel.upper()} guest: {os.path.basename(kernel)}", flush=True)
        guest = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        try:
            return run(guest, sock_path, started)
        finally:
            if guest.poll() is None:
                os.killpg(guest.pid, signal.SIGKILL)
                guest.wait()


def run(guest, sock_path, started):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    while True:  # QEMU waits for this connection before the guest starts
        if guest.poll() is not None:
            sys.stdout.write(guest.stdout.read().decode(errors="replace"))
            sys.exit("QEMU ended before the guest started")
        try:
            sock.connect(sock_path)
            break
        except (FileNotFoundError, ConnectionRefusedError):
            time.sleep(0.05)
    host = HostEnd(sock)
    console = b""
    code = None
    deadline = started + GUEST_TIMEOUT_S
    out = guest.stdout.fileno()
    open_fds = [out, sock]
    while out in open_fds and time.monotonic() < deadline:
        ready, _, _ = select.select(open_fds, [], [], 1.0)
        if sock in ready:
            chunk = sock.recv(65536)
            if chunk:
                host.feed(chunk)
            else:
                open_fds.remove(sock)
        if out in ready:
            chunk = os.read(out, 65536)
            if not chunk:
                open_fds.remove(out)
                continue
            console += chunk
            *lines, console = console.split(b"\n")
            for line in lines:
                line = line.rstrip(b"\r")
                if line.startswith(EXIT_MARK):
                    code = int(line[len(EXIT_MARK):])
                sys.stdout.write(line.decode(errors="replace") + "\n")
            sys.stdout.flush()
    print(f"guest run: {time.monotonic() - started:.1f} s", flush=True)
    if code is None:
        sys.stdout.write(console.decode(errors="replace"))
        sys.exit("the guest ended without a test result" if out not in open_fds
                 else f"the guest did not finish within {GUEST_TIMEOUT_S} s")
    return code


if __name__ == "__main__":
    sys.exit(main())
