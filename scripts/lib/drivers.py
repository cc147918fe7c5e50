#!/usr/bin/env python3
"""The flasher through real kernel drivers: a Debian kernel under QEMU, the flasher inside the
guest, the simulated device on the host at the far end of each emulated port.

Called by scripts/test-drivers, which installs the packages and builds the programs first.

One guest boot per group of buses: "usb" (QEMU's FTDI adapter on xHCI, and a CDC-ACM line made
inside the guest by dummy_hcd and g_serial looped back), "uart" (an ISA 16550 and a PCI 16550).
The guest's init is a small shell server on its console (the first ISA UART): the host sends
"RUN ID COMMAND", the guest runs it in the foreground and answers with the output between
"@@BEGIN ID" and "@@END ID RC". The console is the shell's controlling terminal, so a 0x03 from
the host is a real Ctrl+C for the command. QMP plugs and pulls devices.

Each emulated port's host side is a pseudo-terminal that QEMU makes; this script holds its
terminal side open (raw), so that QEMU always counts it as connected, and each case starts
quorvalinda-devsim --port on it with the case's faults.
"""

import argparse
import json
import lzma
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
import tty
from pathlib import Path

IMAGE_SIZE = 260096

# ---------------------------------------------------------------------------------------------
# The kernel and its modules


def kernel_package(cache: Path) -> Path:
    """Downloads the package of the kernel that linux-image-amd64 stands for (never installed)."""
    debs = sorted(cache.glob("linux-image-*-amd64_*.deb"))
    if debs:
        return debs[-1]
    out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], check=True,
                         capture_output=True, text=True).stdout
    names = re.findall(r"Depends:\s*(linux-image-[0-9][^\s]*)", out)
    if not names:
        sys.exit("test-drivers: apt-cache names no kernel package for linux-image-amd64")
    subprocess.run(["apt-get", "download", names[0]], cwd=cache, check=True,
                   stdout=subprocess.DEVNULL)
    debs = sorted(cache.glob("linux-image-*-amd64_*.deb"))
    if not debs:
        sys.exit("test-drivers: apt-get download left no kernel package")
    return debs[-1]


def vmlinux_from_bzimage(bzimage: bytes) -> bytes:
    """The uncompressed kernel (an ELF with a PVH entry) from the payload inside a bzImage."""
    magics = [(b"\xfd7zXZ\x00", lambda b: lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(b)),
              (b"\x5d\x00\x00", lambda b: lzma.LZMADecompressor(lzma.FORMAT_ALONE).decompress(b))]
    for magic, unpack in magics:
        start = bzimage.find(magic)
        while start >= 0:
            try:
                out = unpack(bzimage[start:])
                if out[:4] == b"\x7fELF":
                    return out
            except lzma.LZMAError:
                pass
            start = bzimage.find(magic, start + 1)
    sys.exit("test-drivers: no xz payload in the kernel image (gzip or zstd kernels: add them)")


def unpack_kernel(cache: Path) -> Path:
    """The unpacked package under cache/kernel, and cache/vmlinux."""
    deb = kernel_package(cache)
    root = cache / "kernel"
    stamp = root / ".from"
    if not stamp.exists() or stamp.read_text() != deb.name:
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        bz = next((root / "boot").glob("vmlinuz-*"))
        (cache / "vmlinux").write_bytes(vmlinux_from_bzimage(bz.read_bytes()))
        stamp.write_text(deb.name)
    return root


def module_files(kernel_root: Path) -> dict:
    """Module name (dashes as underscores) -> its file, .ko or .ko.xz."""
    found = {}
    for path in (kernel_root / "lib" / "modules").glob("*/kernel/**/*.ko*"):
        name = path.name.split(".ko")[0].replace("-", "_")
        found[name] = path
    return found


def module_bytes(path: Path) -> bytes:
    data = path.read_bytes()
    if path.name.endswith(".xz"):
        data = lzma.decompress(data)
    elif path.name.endswith(".zst"):
        data = subprocess.run(["zstd", "-dc", str(path)], check=True, capture_output=True).stdout
    return data


def module_depends(data: bytes) -> list:
    match = re.search(rb"\x00depends=([^\x00]*)\x00", data)
    if not match or not match.group(1):
        return []
    return [d.decode().replace("-", "_") for d in match.group(1).split(b",")]


def load_order(files: dict, wanted: list) -> list:
    """The modules to load, each after what it depends on."""
    order, seen = [], set()

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        if name not in files:
            sys.exit(f"test-drivers: the kernel package has no module {name}")
        for dep in module_depends(module_bytes(files[name])):
            visit(dep)
        order.append(name)

    for name in wanted:
        visit(name)
    return order


# ---------------------------------------------------------------------------------------------
# The initramfs

INIT = r"""#!/bin/sh
# The guest: drivers loaded, then a shell server on the console (see scripts/lib/drivers.py).
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /tmp
mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp
echo 1 > /proc/sys/kernel/printk
for m in $(cat /etc/modules-$(sed -n 's/.*qv.boot=\([a-z]*\).*/\1/p' /proc/cmdline)); do
    set -- $(grep "^$m " /etc/module-args)
    shift 2>/dev/null
    insmod /lib/modules/$m.ko "$@" || echo "@@MODULE $m failed"
done
exec setsid cttyhack sh /serve.sh
"""

SERVE = r"""#!/bin/sh
# Runs each "RUN ID COMMAND" from the console in the foreground; a Ctrl+C reaches the command.
trap ':' INT
stty -echo
mdev -s 2>/dev/null
echo "@@READY"
while IFS= read -r line; do
    set -- $line
    case "$1" in
        RUN)
            id=$2
            command=${line#RUN $id }
            echo "@@BEGIN $id"
            sh -c "$command"
            echo "@@END $id $?"
            ;;
        QUIT)
            poweroff -f
            ;;
    esac
done
"""


def build_initramfs(out: Path, kernel_root: Path, flasher: Path, devsim: Path, image: Path,
                    boots: dict) -> None:
    root = out.with_suffix(".d")
    shutil.rmtree(root, ignore_errors=True)
    for d in ["bin", "sbin", "etc", "proc", "sys", "dev", "tmp", "lib/modules", "root"]:
        (root / d).mkdir(parents=True, exist_ok=True)
    busybox = shutil.which("busybox")
    shutil.copy2(busybox, root / "bin" / "busybox")
    applets = subprocess.run([str(root / "bin" / "busybox"), "--list"], check=True,
                             capture_output=True, text=True).stdout.split()
    for applet in applets:
        if applet != "busybox":
            os.symlink("busybox", root / "bin" / applet)
    for program in (flasher, devsim):
        subprocess.run(["strip", "-o", str(root / "bin" / program.name), str(program)],
                       check=True)
        libs = subprocess.run(["ldd", str(program)], check=True, capture_output=True,
                              text=True).stdout
        for lib in re.findall(r"(/\S+\.so[.\d]*)", libs):
            target = root / lib.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(os.path.realpath(lib), target)
    shutil.copy2(image, root / "image.bin")
    files = module_files(kernel_root)
    loaded = set()
    for boot, wanted in boots.items():
        names = load_order(files, [w.split()[0] for w in wanted])
        (root / "etc" / f"modules-{boot}").write_text("\n".join(names) + "\n")
        for name in names:
            if name not in loaded:
                (root / "lib" / "modules" / f"{name}.ko").write_bytes(module_bytes(files[name]))
                loaded.add(name)
    args = [w for wanted in boots.values() for w in wanted if " " in w]
    (root / "etc" / "module-args").write_text("".join(a + "\n" for a in args))
    (root / "etc" / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n"
                                         "user:x:1000:1000:user:/tmp:/bin/sh\n")
    (root / "etc" / "group").write_text("root:x:0:\nuser:x:1000:\ndialout:x:20:\n")
    for name, text in (("init", INIT), ("serve.sh", SERVE)):
        (root / name).write_text(text)
        (root / name).chmod(0o755)
    names = subprocess.run(["find", "."], cwd=root, check=True, capture_output=True).stdout
    with open(out, "wb") as cpio:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=names,
                       stdout=cpio, check=True)
    shutil.rmtree(root)


# ---------------------------------------------------------------------------------------------
# QEMU


class Qmp:
    def __init__(self, path: Path):
        self.sock = socket.socket(socket.AF_UNIX)
        for _ in range(200):
            try:
                self.sock.connect(str(path))
                break
            except OSError:
                time.sleep(0.05)
        self.file = self.sock.makefile("rw")
        self.events = []
        json.loads(self.file.readline())  # greeting
        self.command("qmp_capabilities")

    def command(self, name: str, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError(f"QMP {name}: {reply['error']}")
            return reply.get("return")

    def wait_event(self, name: str, timeout: float) -> bool:
        end = time.monotonic() + timeout
        while True:
            if any(e["event"] == name for e in self.events):
                self.events = [e for e in self.events if e["event"] != name]
                return True
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                line = self.file.readline()
            except (TimeoutError, socket.timeout):
                return False
            finally:
                self.sock.settimeout(None)
            if line:
                self.events.append(json.loads(line))


class Guest:
    """One QEMU run: the console as a line channel, QMP, and the ports' host sides."""

    def __init__(self, run: Path, vmlinux: Path, initrd: Path, boot: str, devices: list,
                 ptys: list, log):
        self.qmp_path = run / f"qmp-{boot}.sock"
        if self.qmp_path.exists():
            self.qmp_path.unlink()
        # Software emulation: nested KVM, where /dev/kvm opens at all, has failed to run this
        # kernel ("emulation failure"); TCG is what every machine has.
        accel = os.environ.get("QV_DRIVERS_ACCEL", "tcg")
        command = ["qemu-system-x86_64", "-accel", accel, "-m", "256M", "-smp", "1",
                   "-nographic", "-no-reboot", "-nodefaults",
                   "-kernel", str(vmlinux), "-initrd", str(initrd),
                   "-append", f"console=ttyS0 loglevel=3 panic=-1 qv.boot={boot}",
                   "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
                   "-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        for name in ptys:
            command += ["-chardev", f"pty,id={name}"]
        for device in devices:
            command += ["-device", device]
        self.log = log
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=log, bufsize=0)
        self.buffer = b""
        self.lines = []
        self.qmp = Qmp(self.qmp_path)
        self.held = {}
        for chardev in self.qmp.command("query-chardev"):
            if chardev["label"] in ptys:
                path = chardev["filename"].split(":", 1)[1]
                fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                tty.setraw(fd)
                self.held[chardev["label"]] = (path, fd)

    def port(self, chardev: str) -> str:
        """The host side of an emulated port."""
        return self.held[chardev][0]

    def read_line(self, deadline: float):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        text = line.decode("utf-8", "replace").rstrip("\r")
        self.log.write(("guest: " + text + "\n").encode())
        return text

    def wait_ready(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while (line := self.read_line(deadline)) is not None:
            if line.startswith("@@MODULE"):
                raise RuntimeError(line)
            if line.endswith("@@READY"):
                return True
        return False

    def send(self, data: bytes) -> None:
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def run(self, case_id: str, command: str, timeout: float = 60, on_line=None, on_begin=None):
        """Runs a shell command in the guest; returns (exit code or None, output lines,
        the host's monotonic time of the last line). on_begin is called once the guest has
        begun it, on_line with every line it prints."""
        self.send(f"RUN {case_id} {command}\n".encode())
        deadline = time.monotonic() + timeout
        out, begun = [], False
        while (line := self.read_line(deadline)) is not None:
            if line == f"@@BEGIN {case_id}":
                begun = True
                if on_begin:
                    on_begin()
                continue
            if not begun:
                continue
            match = re.fullmatch(rf"(.*)@@END {re.escape(case_id)} (\d+)", line)
            if match:
                if match.group(1):
                    out.append(match.group(1))
                return int(match.group(2)), out, time.monotonic()
            out.append(line)
            if on_line:
                on_line(line)
        return None, out, time.monotonic()

    def close(self):
        try:
            self.send(b"QUIT 0\n")
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        for _, fd in self.held.values():
            os.close(fd)


# ---------------------------------------------------------------------------------------------
# The simulated device on the host


class Devsim:
    """quorvalinda-devsim --port on an emulated port's host side, until the case ends."""

    def __init__(self, program: Path, port: str, image: Path, run: Path, *args):
        self.save = run / f"devsim-{Path(port).name}.bin"
        if self.save.exists():
            self.save.unlink()
        self.proc = subprocess.Popen(
            [str(program), "--port", port, "--expect", str(image), "--save", str(self.save),
             "--linger-ms", "100", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        if first != port:
            raise RuntimeError(f"devsim did not open {port}: {first} {self.proc.stderr.read()}")

    def finish(self, timeout: float = 10) -> str:
        """Ends the device (it may have ended by itself) and returns its summary line."""
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=timeout)
        return (out.strip().splitlines() or [""])[-1] + (" | " + err.strip() if err.strip() else "")

    def saved_matches(self, image: bytes) -> bool:
        return self.save.exists() and self.save.read_bytes() == image


class Relay:
    """Joins the host sides of two emulated ports, both ways, while in a with block: a line
    between two ports of the guest."""

    def __init__(self, a: int, b: int):
        self.fds = (a, b)
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def serve(self):
        a, b = self.fds
        pending = {a: b"", b: b""}  # bytes read from the key, waiting to go to the other
        other = {a: b, b: a}
        while True:
            readers = [self.stop_r] + [fd for fd in (a, b) if len(pending[fd]) < 65536]
            writers = [other[fd] for fd in (a, b) if pending[fd]]
            ready_r, ready_w, _ = select.select(readers, writers, [])
            if self.stop_r in ready_r:
                return
            for fd in (a, b):
                if fd in ready_r:
                    try:
                        pending[fd] += os.read(fd, 4096)
                    except BlockingIOError:
                        pass
                if other[fd] in ready_w and pending[fd]:
                    try:
                        n = os.write(other[fd], pending[fd])
                        pending[fd] = pending[fd][n:]
                    except BlockingIOError:
                        pass

    def __enter__(self):
        for fd in self.fds:
            termios.tcflush(fd, termios.TCIOFLUSH)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        os.write(self.stop_w, b"x")
        self.thread.join()
        os.close(self.stop_r)
        os.close(self.stop_w)


# ---------------------------------------------------------------------------------------------
# Cases


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def report(self, bus: str, case: str, problems: list, note: str = "") -> None:
        if problems:
            self.failed += 1
            print(f"FAIL {bus}: {case}: " + "; ".join(problems), flush=True)
        else:
            self.passed += 1
            print(f"ok   {bus}: {case}" + (f" ({note})" if note else ""), flush=True)

    def skip(self, bus: str, case: str, why: str) -> None:
        print(f"--   {bus}: {case}: not run here: {why}", flush=True)


def text_of(lines: list) -> str:
    return "\n".join(lines)


def expect(problems: list, condition: bool, what: str) -> None:
    if not condition:
        problems.append(what)


class Bus:
    """One bus in a booted guest: its guest port, where the device is (a QEMU chardev whose
    host side the host's devsim plays, or a second guest port that the guest's devsim plays),
    and the words its cases expect."""

    def __init__(self, name, guest_port, list_words, kind_hint, chardev=None, device_port=None):
        self.name = name
        self.guest_port = guest_port
        self.chardev = chardev
        self.device_port = device_port
        self.list_words = list_words
        self.kind_hint = kind_hint


class GuestDevsim:
    """quorvalinda-devsim --port inside the guest, on the far end of a line the guest itself
    makes (the gadget side of a CDC-ACM loop-back): started before the flasher, its summary and
    a comparison of what it saved with the image reported after it."""

    def __init__(self, port: str, *args):
        self.port = port
        self.args = " ".join(args)
        self.summary = ""
        self.same = False

    def around(self, command: str) -> str:
        return (f"rm -f /tmp/saved; quorvalinda-devsim --port {self.port} --expect /image.bin "
                f"--save /tmp/saved --linger-ms 100 {self.args} > /tmp/dev 2> /tmp/dev.err & dev=$!; "
                f"while ! grep -q . /tmp/dev && kill -0 $dev 2>/dev/null; do usleep 10000; done; "
                f"{command}; "
                f"(usleep 500000; kill $dev 2>/dev/null) & wait $dev; "
                f"echo \"@@DEV $(tail -n 1 /tmp/dev)\"; "
                f"cmp -s /tmp/saved /image.bin && echo @@DEV-SAVED-SAME")

    def take(self, out: list) -> list:
        kept = []
        for line in out:
            if line.startswith("@@DEV-SAVED-SAME"):
                self.same = True
            elif line.startswith("@@DEV "):
                self.summary = line[6:]
            else:
                kept.append(line)
        return kept

    def finish(self) -> str:
        return self.summary

    def saved_matches(self, image: bytes) -> bool:
        return self.same


class Runner:
    def __init__(self, guest: Guest, results: Results, devsim: Path, image: Path, run: Path):
        self.guest = guest
        self.results = results
        self.devsim = devsim
        self.image = image
        self.image_bytes = image.read_bytes()
        self.run_dir = run
        self.count = 0

    def case_id(self) -> str:
        self.count += 1
        return f"c{self.count}"

    def flash(self, bus: Bus, args: str = "", on_line=None, timeout=60, json_out=False,
              as_user=False, device=None):
        """Runs the flasher in the guest on the bus's port (as the user "user" when as_user),
        with the device inside the guest when it is a GuestDevsim."""
        command = f"quorvalinda-flash --port {bus.guest_port} {args}"
        out_file = "/tmp/out-user" if as_user else "/tmp/out"
        if json_out:
            command += " --json 2>&1"
        else:
            command = f"rm -f {out_file}; {command} > {out_file} 2>&1"
        if as_user:
            command = f"su -s /bin/sh user -c '{command}'"
        command += "; rc=$?"
        if not json_out:
            command += f"; cat {out_file}"
        if isinstance(device, GuestDevsim):
            command = device.around(command)
        # A Ctrl+C on the console is the flasher's alone: this shell and the reports go on.
        command = "trap : INT; " + command + "; exit $rc"
        rc, out, ended = self.guest.run(self.case_id(), command, timeout=timeout,
                                        on_line=on_line)
        if isinstance(device, GuestDevsim):
            out = device.take(out)
        return rc, out, ended

    def with_device(self, bus: Bus, *devsim_args):
        if bus.device_port:
            return GuestDevsim(bus.device_port, *devsim_args)
        return Devsim(self.devsim, self.guest.port(bus.chardev), self.image, self.run_dir,
                      *devsim_args)

    # -- the cases ---------------------------------------------------------------------------

    def listing(self, bus: Bus):
        rc, out, _ = self.guest.run(self.case_id(), "quorvalinda-flash --list 2>&1")
        problems = []
        expect(problems, rc == 0, f"exit {rc}")
        # The port's line, then its details on the next one when there are any.
        at = out.index(bus.guest_port) if bus.guest_port in out else -1
        expect(problems, at >= 0, f"{bus.guest_port} not listed: {text_of(out)!r}")
        line = None
        if at >= 0:
            line = out[at]
            if at + 1 < len(out) and out[at + 1].startswith("  "):
                line += " " + out[at + 1].strip()
        for word in bus.list_words:
            expect(problems, line is not None and word in line,
                   f"listing lacks {word!r}: {line!r}")
        self.results.report(bus.name, "--list names the port" +
                            (" with " + ", ".join(bus.list_words) if bus.list_words else ""),
                            problems, line or "")

    def identify(self, bus: Bus):
        dev = self.with_device(bus)
        rc, out, _ = self.flash(bus, "--identify-only", device=dev)
        summary = dev.finish()
        problems = []
        expect(problems, rc == 0, f"exit {rc}: {text_of(out)!r}")
        expect(problems, "KVD5" in text_of(out), f"no device text: {text_of(out)!r}")
        expect(problems, "1 VERS" in summary, f"device: {summary}")
        self.results.report(bus.name, "identify", problems)

    def trace(self, bus: Bus, expected: str):
        """--trace tells the line as the driver reads it back."""
        dev = self.with_device(bus)
        rc, out, _ = self.flash(bus, "--identify-only --trace", device=dev)
        dev.finish()
        line = next((l for l in out if l.startswith("line as the driver reads it back:")), "")
        problems = []
        expect(problems, rc == 0, f"exit {rc}: {text_of(out)!r}")
        expect(problems, expected in line, f"expected {expected!r}: {line!r}")
        self.results.report(bus.name, "--trace: the line as read back", problems,
                            line.split(":", 1)[-1].strip())

    def upload(self, bus: Bus):
        dev = self.with_device(bus)
        started = time.monotonic()
        rc, out, ended = self.flash(bus, device=dev)
        summary = dev.finish()
        problems = []
        expect(problems, rc == 0, f"exit {rc}: {text_of(out[-3:])!r}")
        expect(problems, any(l.startswith("Done: written") for l in out),
               f"no success text: {text_of(out[-3:])!r}")
        expect(problems, "upload complete" in summary and "image matches" in summary,
               f"device: {summary}")
        expect(problems, dev.saved_matches(self.image_bytes),
               "the bytes the device saved are not the image")
        self.results.report(bus.name, "whole upload, image compared byte for byte", problems,
                            f"{ended - started:.1f} s")

    def failure(self, bus: Bus, title: str, devsim_args: list, words: str, page: int):
        dev = self.with_device(bus, *devsim_args)
        rc, out, _ = self.flash(bus)
        summary = dev.finish()
        problems = []
        text = text_of(out)
        expect(problems, rc == 5, f"exit {rc}: {text[-300:]!r}")
        expect(problems, words in text, f"text lacks {words!r}: {text[-300:]!r}")
        # Nothing after the failing page: the device has exactly the pages up to it.
        received = re.search(r"(\d+) image bytes", summary)
        expect(problems, received is not None and int(received.group(1)) == page * 256,
               f"device: {summary}")
        expect(problems, "PUSK received" not in summary, f"device: {summary}")
        self.results.report(bus.name, title, problems)

    def wrong_crc(self, bus: Bus):
        self.failure(bus, "wrong CRC at page 7", ["--fault", "wrong-crc", "--fault-page", "7"],
                     "wrong answer to page 7", 7)

    def silence(self, bus: Bus):
        self.failure(bus, "silence from page 9", ["--fault", "silent-from", "--fault-page", "9"],
                     "no answer", 9)

    def stalled(self, bus: Bus):
        # The device stops reading at page 3 for 10 s: the driver's buffers fill, the page's
        # write finds no room, and the time-out must still end the run.
        dev = self.with_device(bus, "--fault", "stop-reading", "--fault-page", "3",
                               "--pause-ms", "10000")
        started = time.monotonic()
        rc, out, ended = self.flash(bus)
        summary = dev.finish()
        problems = []
        text = text_of(out)
        expect(problems, rc == 5, f"exit {rc}: {text[-300:]!r}")
        expect(problems, "no answer" in text, f"text: {text[-300:]!r}")
        expect(problems, ended - started < 9, f"took {ended - started:.1f} s")
        expect(problems, "PUSK received" not in summary, f"device: {summary}")
        self.results.report(bus.name, "stalled line (device reads nothing)", problems,
                            f"{ended - started:.1f} s")

    def busy(self, bus: Bus):
        # Another program holds the port: a simulated device inside the guest, flock and
        # TIOCEXCL.
        command = (f"quorvalinda-devsim --port {bus.guest_port} > /tmp/holder 2>&1 & "
                   f"while ! grep -q . /tmp/holder && kill -0 $! 2>/dev/null; do usleep 10000; "
                   f"done; "
                   f"quorvalinda-flash --port {bus.guest_port} > /tmp/out 2>&1; rc=$?; "
                   f"kill $!; wait $!; cat /tmp/out; exit $rc")
        rc, out, _ = self.guest.run(self.case_id(), command)
        text = text_of(out)
        problems = []
        expect(problems, rc == 3, f"exit {rc}: {text!r}")
        expect(problems, "held by another program" in text, f"text: {text!r}")
        for word in bus.kind_hint:
            if word.startswith("!"):
                expect(problems, word[1:] not in text, f"hint names {word[1:]!r}: {text!r}")
            else:
                expect(problems, word in text, f"hint lacks {word!r}: {text!r}")
        self.results.report(bus.name, "port held by another program: the hint fits", problems)

    def non_root(self, bus: Bus):
        rc, out, _ = self.flash(bus, as_user=True)
        text = text_of(out)
        problems = []
        expect(problems, rc == 3, f"exit {rc}: {text!r}")
        expect(problems, "no permission" in text, f"text: {text!r}")
        expect(problems, "udev rule" in text or "usermod" in text, f"no hint: {text!r}")
        self.results.report(bus.name, "non-root user: permission hint", problems)

    def interrupted(self, bus: Bus):
        # Ctrl+C on the guest's console at page 20; the line settings found before must be back.
        dev = self.with_device(bus)
        sent = []

        def on_line(line):
            if not sent and '"pages_acknowledged":20,' in line:
                self.guest.send(b"\x03")
                sent.append(time.monotonic())

        port = bus.guest_port
        command = (f"trap : INT; stty -F {port} 9600 cs7 parenb icanon echo; "
                   f"stty -F {port} -g > /tmp/before; "
                   f"quorvalinda-flash --port {port} --json 2>&1; rc=$?; "
                   f"stty -F {port} -g > /tmp/after; echo settings-$(cmp -s /tmp/before /tmp/after "
                   f"&& echo same || echo changed); exit $rc")
        rc, out, _ = self.guest.run(self.case_id(), command, on_line=on_line)
        summary = dev.finish()
        problems = []
        expect(problems, bool(sent), "the upload never reached page 20")
        expect(problems, rc == 130, f"exit {rc}: {text_of(out[-3:])!r}")
        expect(problems, "settings-same" in out, f"line settings not put back: {out[-1:]}")
        expect(problems, "PUSK received" not in summary, f"device: {summary}")
        self.results.report(bus.name, "Ctrl+C mid-upload: line settings put back", problems)

    def pulled(self, bus: Bus, device_id: str):
        # The adapter is pulled at page 30; the flasher must fail at once, saying so.
        dev = self.with_device(bus)
        pulled = []

        def on_line(line):
            if not pulled and '"pages_acknowledged":30,' in line:
                self.guest.qmp.command("device_del", id=device_id)
                pulled.append(time.monotonic())

        rc, out, ended = self.flash(bus, json_out=True, on_line=on_line)
        dev.finish()
        problems = []
        result = next((json.loads(l[l.index("{"):]) for l in out if '"event":"result"' in l), {})
        expect(problems, bool(pulled), "the upload never reached page 30")
        expect(problems, rc == 5, f"exit {rc}: {text_of(out[-2:])!r}")
        took = ended - pulled[0] if pulled else 0
        expect(problems, took < 1.0, f"failed {took:.2f} s after the unplug")
        message = result.get("message", "")
        expect(problems, "gone" in message or "unplugged" in message or "disappeared" in message,
               f"message: {message!r}")
        self.results.report(bus.name, "adapter pulled mid-upload", problems, f"{took:.2f} s")
        self.guest.qmp.wait_event("DEVICE_DELETED", 10)


    def wait_for_two(self, bus: Bus, chardevs: list, serials: list):
        """--wait: two adapters plugged in one after the other, each written once."""
        devices = [Devsim(self.devsim, self.guest.port(c), self.image, self.run_dir)
                   for c in chardevs]
        plugged = []

        def plug():
            k = len(plugged)
            self.guest.qmp.command("device_add", driver="usb-serial", id=f"wait{k}",
                                   bus="xhci.0", chardev=chardevs[k], serial=serials[k])
            plugged.append(time.monotonic())

        def on_line(line):
            if '"event":"result"' in line and len(plugged) < len(chardevs):
                plug()

        # Every port, as a user would type it: the flasher must learn of the new ones itself.
        rc, out, _ = self.guest.run(self.case_id(), f"quorvalinda-flash --wait --count "
                                    f"{len(chardevs)} --json 2>&1", on_begin=plug,
                                    on_line=on_line)
        summaries = [d.finish() for d in devices]
        problems = []
        results = [json.loads(l[l.index("{"):]) for l in out if '"event":"result"' in l]
        written = [r for r in results if r.get("exit_code") == 0]
        expect(problems, rc == 0, f"exit {rc}: {text_of(out[-3:])!r}")
        expect(problems, len(written) == 2, f"results: {results}")
        for k, summary in enumerate(summaries):
            expect(problems, "upload complete" in summary and "image matches" in summary,
                   f"device {k + 1}: {summary}")
        self.results.report(bus.name, "--wait: two adapters plugged one after the other",
                            problems)
        for k in range(len(plugged)):
            self.guest.qmp.command("device_del", id=f"wait{k}")
            self.guest.qmp.wait_event("DEVICE_DELETED", 10)


# ---------------------------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=Path, help="the build folder")
    parser.add_argument("--flasher", required=True, type=Path)
    parser.add_argument("--devsim", required=True, type=Path)
    parser.add_argument("--image", required=True, type=Path)
    parser.add_argument("--boot", action="append", help="only these boots (usb, uart)")
    opts = parser.parse_args()

    cache = opts.build / "drivers"
    run = cache / "run"
    run.mkdir(parents=True, exist_ok=True)
    kernel_root = unpack_kernel(cache)
    boots = {
        "usb": ["xhci_pci", "ftdi_sio", "dummy_hcd", "usb_f_acm",
                "g_serial iManufacturer=Quorvalinda-bench iProduct=Gadget-line "
                "iSerialNumber=QVACM0001", "cdc_acm"],
        "uart": [],
    }
    initrd = run / "initramfs.cpio"
    build_initramfs(initrd, kernel_root, opts.flasher, opts.devsim, opts.image, boots)
    results = Results()
    wanted = opts.boot or ["usb", "uart"]
    with open(run / "guest.log", "wb") as log:
        if "usb" in wanted:
            usb_boot(cache, run, initrd, results, opts, log)
        if "uart" in wanted:
            uart_boot(cache, run, initrd, results, opts, log)
    print(f"{results.passed} passed, {results.failed} failed")
    return 1 if results.failed else 0


def boot(cache, run, initrd, name, devices, ptys, log, results):
    started = time.monotonic()
    guest = Guest(run, cache / "vmlinux", initrd, name, devices, ptys, log)
    if not guest.wait_ready(120):
        guest.close()
        results.report(name, "boot", ["the guest did not come up (see build/drivers/run/guest.log)"])
        return None
    print(f"     {name}: booted in {time.monotonic() - started:.1f} s", flush=True)
    return guest


def usb_boot(cache, run, initrd, results, opts, log):
    devices = ["qemu-xhci,id=xhci",
               "usb-serial,id=ftdi1,bus=xhci.0,chardev=ftdi1,serial=QV000001"]
    guest = boot(cache, run, initrd, "usb", devices, ["ftdi1", "ftdi2", "ftdi3"], log, results)
    if not guest:
        return
    try:
        r = Runner(guest, results, opts.devsim, opts.image, run)
        ftdi = Bus("FTDI", "/dev/ttyUSB0", ["QEMU USB SERIAL", "serial number QV000001",
                                            "USB path 1-1"], ["ModemManager"], chardev="ftdi1")
        acm = Bus("CDC-ACM", "/dev/ttyACM0", ["Gadget-line", "serial number QVACM0001"],
                  ["USB"], device_port="/dev/ttyGS0")
        r.listing(ftdi)
        r.identify(ftdi)
        r.trace(ftdi, "38462 bit/s, low latency on")
        r.upload(ftdi)
        r.wrong_crc(ftdi)
        r.silence(ftdi)
        results.skip("FTDI", "stalled line", "QEMU's usb-serial freezes the whole guest when "
                     "the host side stops taking bytes; the 16550 case covers it")
        r.busy(ftdi)
        r.non_root(ftdi)
        r.interrupted(ftdi)
        r.pulled(ftdi, "ftdi1")
        r.wait_for_two(ftdi, ["ftdi2", "ftdi3"], ["QV000002", "QV000003"])
        r.listing(acm)
        r.identify(acm)
        # cdc-acm takes the low-latency request and reads back 0.
        r.trace(acm, "low latency off")
        r.upload(acm)
        for case in ("wrong CRC", "silence", "stalled line", "pulled mid-upload", "busy",
                     "non-root", "Ctrl+C"):
            results.skip("CDC-ACM", case, "the device is inside the guest, at the gadget end of "
                         "the loop-back; the FTDI and 16550 cases run it")
    finally:
        guest.close()


def uart_boot(cache, run, initrd, results, opts, log):
    devices = ["isa-serial,chardev=isa1,index=1", "pci-serial,id=pci1,chardev=pci1"]
    guest = boot(cache, run, initrd, "uart", devices, ["isa1", "pci1"], log, results)
    if not guest:
        return
    try:
        r = Runner(guest, results, opts.devsim, opts.image, run)
        isa = Bus("ISA 16550", "/dev/ttyS1", [], ["getty", "!ModemManager"], chardev="isa1")
        r.listing(isa)
        r.identify(isa)
        r.trace(isa, "38462 bit/s")
        r.upload(isa)
        r.wrong_crc(isa)
        r.silence(isa)
        r.stalled(isa)
        r.busy(isa)
        r.non_root(isa)
        r.interrupted(isa)
        results.skip("ISA 16550", "pulled mid-upload", "an ISA UART cannot be unplugged")
        results.skip("ISA 16550", "--wait", "no ISA UART comes or goes; the FTDI case runs it")
        # The PCI UART takes the first free ttyS slot: the one whose device is on the PCI bus.
        _, found, _ = guest.run("find-pci", "for t in /sys/class/tty/ttyS*; do case "
                                "$(readlink -f $t/device) in */pci*) echo /dev/${t##*/};; "
                                "esac; done")
        pci_port = found[0] if found else "/dev/ttyS-none"
        pci = Bus("PCI 16550", pci_port, [], ["getty", "!ModemManager"], chardev="pci1")
        r.listing(pci)
        r.identify(pci)
        r.upload(pci)
        crossed = Bus("ISA to PCI through the host", "/dev/ttyS1", [], [],
                      device_port=pci_port)
        with Relay(guest.held["isa1"][1], guest.held["pci1"][1]):
            r.upload(crossed)
        for case in ("wrong CRC", "silence", "stalled line", "busy", "non-root", "Ctrl+C"):
            results.skip("PCI 16550", case, "the same 8250 driver as the ISA 16550, which runs it")
        r.pulled(pci, "pci1")
    finally:
        guest.close()


if __name__ == "__main__":
    sys.exit(main())
