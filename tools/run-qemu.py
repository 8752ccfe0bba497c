#!/usr/bin/env python3
"""Boot the kernel under qemu-system-i386 and judge the run.

Suite mode (--suite NAME): the kernel runs the in-kernel test suite NAME and
leaves QEMU through the debug-exit device.  The run passes when QEMU's exit
status says "passed" and the closing "N passed, N failed" line agrees with
the TAP lines, and every --expect REGEX given beside it appears in the
serial output (in order).  A halt, a triple fault (QEMU exits 0 under
-no-reboot), an abort or a time-out fails.

User mode (--user NAME): the same judgement for the user-space suite
/t/NAME of the initial RAM filesystem (--initrd), booted as its first
program with rdinit=/t/NAME and the console on ttyS0.

The time-out (--timeout S) is S seconds of QEMU's own processor time, so
that a loaded host, which gives the guest less of the processor, slows a
run without failing it; the wall clock, less the time the host kept QEMU
waiting for a processor, ends a run after six times S (a guest waiting for
what never comes uses hardly any processor time).

Boot mode (--expect REGEX ...): the run passes when every pattern appears in
the serial output (in order) before the time-out or the end of the run.
With --expect-reset the machine must also reset (QEMU, under -no-reboot,
exits with status 0) before the time-out.

Typing into COM2 (--serial2-send TEXT): COM2 is a listening Unix socket
(-serial unix:PATH,server=on,wait=off); the runner connects once QEMU
listens, waits for --serial2-ready REGEX on COM1 (and --serial2-prompt
REGEX on COM2 itself when given), sends TEXT, and the run
also needs every --serial2-expect REGEX (in order) in what COM2 sent back.

A PS/2 keyboard on COM2 (--serial2-keyboard HEX): the runner's end of
COM2 plays a keyboard behind a serial adapter: every byte the guest sends
is acknowledged with 0xfa, the ID request 0xf2 is answered with the ID
0xab 0x83, the reset 0xff with 0xaa and the scan-code-set query (0xf0
0x00) with set 2; once --serial2-ready REGEX has shown on COM1 the HEX
scan codes are sent.  The run also needs the guest to have sent commands.

Counted boot mode (--tap): for a first program that prints TAP lines and
the closing "N passed, N failed" line but cannot leave through the
debug-exit device (a shell script).  The run ends at the closing line and
passes when it came before the time-out, agrees with the TAP lines and
counts no failure, and no --reject pattern showed; the counts are the
cases' (with at least one failure when the run did not pass).

Video memory (--vga-expect TEXT ..., --screendump FILE): QEMU's human
monitor listens on a Unix socket; once the serial patterns showed (boot
mode), the runner saves the VGA text window (pmemsave 0xb8000 0x8000,
to a file named relative to QEMU's working directory, since the monitor
reads an absolute path after the size as a division) and looks for each
TEXT in it as cells of attribute 0x07, anywhere in the window (hardware
scrolling moves the screen's start); --screendump keeps a picture of the
screen.

A capture file (--capture-file): a fresh host file whose path replaces
"{capture}" in --qemu-args (QEMU's USB devices write a packet capture to
"pcap=FILE"); after the run every --capture-expect HEX byte string must
appear in it.

A host file behind a character device (--chardev-file ID): QEMU gets
"-chardev file,id=ID,path=FILE" with a fresh file, for a device of
--qemu-args to name (a PCI serial card's port); once the run ended, every
--chardev-expect REGEX must appear (in order) in what the guest wrote there,
and no --chardev-reject REGEX.

QEMU's own log (--qemu-log ITEMS): QEMU gets "-d ITEMS -D FILE" with a
fresh file (ITEMS as for -d: "cpu_reset" reports a triple fault,
"trace:NAME" a trace event, such as a device's register writes); once the
run ended, every --qemu-log-expect REGEX must appear in it (in order), and
no --qemu-log-reject REGEX.

Pressing keys (--sendkey KEYS ..., --sendkey-ready REGEX): KEYS are QEMU
key names separated by spaces ("h i ret", "shift-a", "alt-f2"), sent one
by one through the monitor's sendkey command to the emulated PS/2
keyboard.  The first KEYS go once --sendkey-ready has shown on COM1, each
further KEYS once it has shown once more (the keyboard is reset while its
driver probes, which drops keys pressed earlier).

Without a "console=" word on the command line the runner adds
"console=ttyS0", so that kernel messages stay on the serial log.  It adds
"no_timer_check" too: the start-up check of the timer interrupt waits a
fixed number of time-stamp cycles for four ticks, which a host that starves
the guest fails (the boot then ends in a panic); --timer-check keeps the
check, for its own tests, which boot counting instructions.  A
command line with "quiet" and no word of its own that sets the console
level ("loglevel=", "debug", "ignore_loglevel") gets "loglevel=5" after
its kernel words: "quiet" hides level 4, at which a warning's report
("cut here", "WARNING: CPU: ...") is printed, and a --reject pattern could
not see it; notices and info stay hidden.

Typing into the console (--console-send TEXT ...): COM1 is QEMU's pipe
back end, reading from a FIFO the runner writes into and writing to the
log the patterns are matched in.  The runner types the first TEXT once
--console-prompt REGEX has shown on COM1, and each further TEXT once the
prompt has shown once more.
"""
import bisect
import argparse, os, re, shlex, socket, subprocess, sys, tempfile, threading, time

DEFAULT_EARLYPRINTK = "earlyprintk=serial,ttyS0,115200"
# What a "quiet" boot's console shows: warnings and worse (see above).
QUIET_LOGLEVEL = "loglevel=5"
# The kernel words that set the console level themselves (dashes read as underscores).
LEVEL_WORDS = ("loglevel", "debug", "ignore_loglevel", "printk.ignore_loglevel")
SUMMARY = re.compile(r"^(\d+) passed, (\d+) failed\s*$", re.M)


def qemu_command(args, cmdline, serial_log):
    if args.console_path:
        # PATH.in is read, PATH.out (the log) written.
        com1 = ["-chardev", "pipe,id=com1,path=" + args.console_path, "-serial", "chardev:com1"]
    else:
        com1 = ["-serial", "file:" + serial_log]
    monitor = "unix:%s,server=on,wait=off" % args.monitor_path if args.monitor_path else "none"
    cmd = ["qemu-system-i386", "-kernel", args.kernel, "-append", cmdline,
           "-display", "none", "-monitor", monitor, "-no-reboot"] + com1 + [
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-m", args.memory]
    if args.serial2_path:
        cmd += ["-serial", "unix:%s,server=on,wait=off" % args.serial2_path]
    if args.chardev_path:
        cmd += ["-chardev", "file,id=%s,path=%s" % (args.chardev_file, args.chardev_path)]
    if args.qemu_log_path:
        cmd += ["-d", args.qemu_log, "-D", args.qemu_log_path]
    if args.initrd:
        cmd += ["-initrd", args.initrd]
    qemu_args = args.qemu_args or ""
    if args.capture_path:
        qemu_args = qemu_args.replace("{capture}", args.capture_path)
    cmd += shlex.split(qemu_args)
    return cmd


class Console:
    """COM1 typed into: each text once the prompt has shown one more time."""

    def __init__(self, args):
        self.args = args
        self.sent = 0
        os.mkfifo(args.console_path + ".in")
        # Held open for reading too, so that QEMU's open does not wait and
        # never sees the end of its input.
        self.fd = os.open(args.console_path + ".in", os.O_RDWR)

    def poll(self, serial):
        prompts = len(re.findall(self.args.console_prompt, serial, re.M))
        if self.sent < len(self.args.console_send) and prompts > self.sent:
            text = self.args.console_send[self.sent]
            os.write(self.fd, text.encode().decode("unicode_escape").encode("latin-1"))
            self.sent += 1

    def close(self):
        os.close(self.fd)
        os.unlink(self.args.console_path + ".in")

    def problems(self):
        if self.sent < len(self.args.console_send):
            return ["console: the prompt showed %d times, %d texts were left untyped"
                    % (self.sent, len(self.args.console_send) - self.sent)]
        return []


class Com2:
    """The host's end of COM2: connects once QEMU listens, types the text
    after the ready line showed on COM1, and keeps what comes back."""

    def __init__(self, args):
        self.args = args
        self.sock = None
        self.sent = False
        self.received = b""

    def poll(self, serial):
        if self.sock is None:
            if not os.path.exists(self.args.serial2_path):
                return
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.args.serial2_path)
            except OSError:
                s.close()
                return
            s.setblocking(False)
            self.sock = s
        self.drain()
        prompted = self.args.serial2_prompt is None or re.search(
            self.args.serial2_prompt, self.received.decode("utf-8", "replace"), re.M)
        if not self.sent and prompted and re.search(self.args.serial2_ready, serial, re.M):
            self.sock.sendall(self.args.serial2_send.encode().decode("unicode_escape").encode("latin-1"))
            self.sent = True
        self.drain()

    def drain(self):
        if self.sock is None:
            return
        while True:
            try:
                data = self.sock.recv(4096)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            if not data:
                return
            self.received += data

    def close(self):
        self.drain()
        if self.sock is not None:
            self.sock.close()

    def problems(self):
        out = []
        if not self.sent:
            out.append("COM2: the ready line never showed, nothing was typed")
        text = self.received.decode("utf-8", "replace")
        pos = 0
        for pat in self.args.serial2_expect:
            m = re.compile(pat, re.M).search(text, pos)
            if not m:
                out.append("COM2: missing output %r (got %r)" % (pat, text))
            else:
                pos = m.end()
        return out


class Com2Keyboard:
    """The host's end of COM2 as a PS/2 keyboard: a thread answers each
    command byte at once; the scan codes go once the ready line showed."""

    PARAMETER_COMMANDS = (0xed, 0xf3, 0xf0, 0xeb, 0xea)

    def __init__(self, args):
        self.args = args
        self.sock = None
        self.thread = None
        self.lock = threading.Lock()
        self.stopping = False
        self.sent = False
        self.commands = 0

    def poll(self, serial):
        if self.sock is None:
            if not os.path.exists(self.args.serial2_path):
                return
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.args.serial2_path)
            except OSError:
                s.close()
                return
            s.settimeout(0.1)
            self.sock = s
            self.thread = threading.Thread(target=self.answer, daemon=True)
            self.thread.start()
        if not self.sent and re.search(self.args.serial2_ready, serial, re.M):
            with self.lock:
                try:
                    self.sock.sendall(bytes.fromhex(self.args.serial2_keyboard))
                except OSError:
                    return
            self.sent = True

    def answer(self):
        parameter_of = None
        while not self.stopping:
            try:
                data = self.sock.recv(256)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            reply = bytearray()
            for b in data:
                self.commands += 1
                reply.append(0xfa)
                if parameter_of is not None:
                    if parameter_of == 0xf0 and b == 0:
                        reply.append(0x02)
                    parameter_of = None
                elif b == 0xf2:
                    reply += b"\xab\x83"
                elif b == 0xff:
                    reply.append(0xaa)
                elif b in self.PARAMETER_COMMANDS:
                    parameter_of = b
            with self.lock:
                try:
                    self.sock.sendall(bytes(reply))
                except OSError:
                    return

    def close(self):
        self.stopping = True
        if self.thread is not None:
            self.thread.join(1)
        if self.sock is not None:
            self.sock.close()

    def problems(self):
        out = []
        if not self.commands:
            out.append("COM2 keyboard: the guest sent no command")
        if not self.sent:
            out.append("COM2 keyboard: the ready line never showed, no scan code was sent")
        return out


class KeyTyper:
    """Presses keys through the monitor: group i once the ready pattern has
    shown i + 1 times on COM1."""

    def __init__(self, args):
        self.args = args
        self.mon = None
        self.sent = 0

    def poll(self, serial):
        if self.sent >= len(self.args.sendkey):
            return
        if len(re.findall(self.args.sendkey_ready, serial, re.M)) <= self.sent:
            return
        if self.mon is None:
            mon = Monitor(self.args.monitor_path)
            if not mon.connect(timeout=0.5):
                return
            self.mon = mon
        try:
            for key in self.args.sendkey[self.sent].split():
                self.mon.command("sendkey %s" % key)
                time.sleep(0.15)
        except OSError:
            return
        self.sent += 1
        if self.sent >= len(self.args.sendkey):
            self.close()

    def close(self):
        if self.mon:
            self.mon.close()
            self.mon = None

    def problems(self):
        if self.sent < len(self.args.sendkey):
            return ["keys: %d of %d groups pressed (the ready line showed too few times)"
                    % (self.sent, len(self.args.sendkey))]
        return []


class MonitorCommands:
    """Runs monitor commands (--monitor-command) once the --monitor-ready
    (else the --sendkey-ready) pattern has shown on COM1 (system_powerdown presses the power button);
    each --monitor-expect pattern must appear in their replies.  With
    --monitor-step command i runs once the ready pattern has shown i + 1
    times, so that the guest paces them."""

    def __init__(self, args):
        self.args = args
        self.done = False
        self.sent = 0
        self.mon = None
        self.replies = ""

    def poll(self, serial):
        if self.done:
            return
        shown = len(re.findall(self.args.monitor_ready or self.args.sendkey_ready, serial, re.M))
        if not shown:
            return
        due = len(self.args.monitor_command) if not self.args.monitor_step else min(shown, len(self.args.monitor_command))
        if self.sent >= due:
            return
        if self.mon is None:
            mon = Monitor(self.args.monitor_path)
            if not mon.connect(timeout=0.5):
                return
            self.mon = mon
        while self.sent < due:
            cmd = self.args.monitor_command[self.sent]
            try:
                self.replies += self.mon.command(cmd).replace("\r", "")
            except OSError:
                # "quit" stops QEMU, which may drop the monitor before it answers: that is the command done.
                if cmd.split()[:1] != ["quit"]:
                    self.close()
                    return
                self.sent = len(self.args.monitor_command)
                break
            self.sent += 1
        if self.sent >= len(self.args.monitor_command):
            self.done = True
            self.close()

    def close(self):
        if self.mon:
            self.mon.close()
            self.mon = None

    def problems(self):
        if not self.done:
            if self.sent:
                return ["monitor commands: %d of %d run (the ready line showed too few times)"
                        % (self.sent, len(self.args.monitor_command))]
            return ["monitor commands: not run (the ready line did not show)"]
        return ["monitor replies lack %r:\n%s" % (p, self.replies)
                for p in self.args.monitor_expect if not re.search(p, self.replies, re.M)]


class Monitor:
    """QEMU's human monitor on a Unix socket: one command at a time."""

    def __init__(self, path):
        self.path = path
        self.sock = None

    def connect(self, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if os.path.exists(self.path):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(self.path)
                    self.sock = s
                    self.read_prompt()
                    return True
                except OSError:
                    s.close()
            time.sleep(0.05)
        return False

    def read_prompt(self, timeout=10):
        self.sock.settimeout(timeout)
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", "replace")

    def command(self, text):
        self.sock.sendall((text + "\n").encode())
        return self.read_prompt()

    def close(self):
        if self.sock:
            self.sock.close()


def wait_for_file(path, size, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) >= size:
            return True
        time.sleep(0.05)
    return False


def capture_video(args):
    """Saves the VGA text window and the picture: the window's bytes, or
    None when the monitor did not answer."""
    mon = Monitor(args.monitor_path)
    if not mon.connect():
        return None
    try:
        window = os.path.join(os.path.dirname(args.monitor_path), "vga.bin")
        mon.command("pmemsave 0xb8000 0x8000 %s" % os.path.relpath(window))
        if not wait_for_file(window, 0x8000):
            return None
        if args.screendump:
            mon.command("screendump %s" % os.path.relpath(os.path.abspath(args.screendump)))
        with open(window, "rb") as f:
            data = f.read()
        os.unlink(window)
        return data
    except OSError:
        return None
    finally:
        mon.close()


def text_cells(text, attr=0x07):
    return b"".join(bytes([c, attr]) for c in text.encode("latin-1"))


# A kernel record, its time stamp in front ("[    1.081234] text"), can
# land in the middle of a program's line on the shared console (a warning
# printed while a script writes), and a warning of several records can
# land there as several records with the program's bytes between them.
# A record is written whole (the console holds the port while it writes),
# so the program's own text is what is left when every record is taken
# out.  Patterns that do not all match the log as it is are tried once more
# on the log with each record that cut a line moved behind the rest of that
# line, so that the program's line is whole again and each record is a line
# of its own, in the order printed (nothing is dropped; a program that
# prints time stamps itself at the start of its lines, like dmesg, is
# judged as written).
KERNEL_RECORD = re.compile(r"\[ *\d+\.\d{6}\] [^\n]*(?:\n|$)")
KERNEL_LINE = re.compile(r"^\[ *\d+\.\d{6}\] [^\n]*(?:\n|$)", re.M)


def untangle(text):
    # The program's text with the records taken out, and where each stood in it.
    rest = []
    records = []
    length = 0
    i = 0
    for m in KERNEL_RECORD.finditer(text):
        rest.append(text[i:m.start()])
        length += m.start() - i
        record = m.group(0) if m.group(0).endswith("\n") else m.group(0) + "\n"
        records.append((length, record))
        i = m.end()
    if not records:
        return text
    rest.append(text[i:])
    rest = "".join(rest)
    out = []
    pos = 0
    for at, record in records:
        if at > 0 and rest[at - 1] != "\n":
            # It cut a line: it goes behind the end of that line.
            nl = rest.find("\n", at)
            at = len(rest) if nl < 0 else nl + 1
        if at > pos:
            out.append(rest[pos:at])
            pos = at
        if pos == len(rest) and out and not out[-1].endswith("\n"):
            out.append("\n")
        out.append(record)
    out.append(rest[pos:])
    return "".join(out)


def missing_in_order(patterns, text):
    missing = []
    pos = 0
    for pat in patterns:
        mm = re.compile(pat, re.M).search(text, pos)
        if not mm:
            missing.append(pat)
        else:
            pos = mm.end()
    return missing


def missing_mixed(patterns, text):
    """The patterns not found in order, each looked for in the text as it is
    and, failing that, in the text with the kernel's own lines taken out, from
    the same place on: a pattern spanning lines a kernel record cut, and a
    later pattern that is itself a kernel line, both match."""
    kept, where = [], []
    i = 0
    for m in KERNEL_LINE.finditer(text):
        kept.append(text[i:m.start()])
        where.extend(range(i, m.start()))
        i = m.end()
    kept.append(text[i:])
    where.extend(range(i, len(text)))
    stripped = "".join(kept)
    missing = []
    pos = 0
    for pat in patterns:
        rx = re.compile(pat, re.M)
        mm = rx.search(text, pos)
        if mm:
            pos = mm.end()
            continue
        mm = rx.search(stripped, bisect.bisect_left(where, pos))
        if mm:
            pos = where[mm.end() - 1] + 1 if mm.end() > 0 else pos
            continue
        missing.append(pat)
    return missing


def missing_expects(patterns, serial):
    """The patterns not found in order, in the log as it is, untangled, or
    untangled with the kernel's records taken out (a record printed between
    two lines a pattern spans, e.g. a clocksource warning on a loaded host),
    also where a later pattern is a kernel record itself."""
    missing = missing_in_order(patterns, serial)
    if missing and KERNEL_RECORD.search(serial):
        untangled = untangle(serial)
        for other in (missing_in_order(patterns, untangled), missing_in_order(patterns, KERNEL_LINE.sub("", untangled)),
                      missing_mixed(patterns, untangled)):
            if len(other) < len(missing):
                missing = other
    return missing


# --timeout counts QEMU's own processor time (all its threads), not the wall
# clock's: a loaded host gives a guest less of the processor, which only
# slows the run, while a guest that loops for ever uses its time up on any
# host.  A guest that waits for what never comes (an interrupt, a peer) uses
# almost none: the wall clock ends its run after WALL_FACTOR times the
# time-out.  The wall clock leaves out the time the host kept QEMU's busiest
# thread waiting for a processor (its scheduler statistics), so that a host
# loaded past a sixth of a processor per guest still only slows the run.
WALL_FACTOR = 6
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The processor time process pid has used (user and system), in seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    except (OSError, IndexError, ValueError):
        return 0.0


def waited_seconds(pid):
    """The longest time one thread of process pid spent ready to run while
    the host ran others, in seconds (0 where the host keeps no figure)."""
    longest = 0
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0.0
    for tid in threads:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                longest = max(longest, int(f.read().split()[1]))
        except (OSError, IndexError, ValueError):
            pass
    return longest / 1e9


def read_log(log):
    """The serial log so far, read through the runner's own descriptor of
    it: another program's clean-up of the temporary directory, which
    removes the name, leaves the file QEMU writes readable."""
    log.seek(0)
    return log.read().decode("utf-8", "replace").replace("\r\n", "\n")


def run(args, cmdline, done=None, ports=()):
    """Run QEMU until it exits, `done(serial)` says the output is complete
    (QEMU is then stopped, after the video memory was captured when asked
    for), or the time-out; the serial ports typed into are polled
    meanwhile."""
    if args.console_path:
        log = args.console_path + ".out"
        open(log, "wb").close()
    else:
        fd, log = tempfile.mkstemp(prefix="nolvo-serial-", suffix=".log")
        os.close(fd)
    cmd = qemu_command(args, cmdline, log)
    log_path, log = log, open(log, "rb")
    start = time.monotonic()
    timed_out = False
    stopped = False
    waited = 0.0
    next_check = start
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        while proc.poll() is None:
            now = time.monotonic()
            if now >= next_check:
                waited = max(waited, waited_seconds(proc.pid))
                next_check = now + 1.0
            if (cpu_seconds(proc.pid) > args.timeout or
                    now - start - waited > args.timeout * WALL_FACTOR):
                timed_out = True
                break
            # One reading serves the ports and the end test: a line that shows between two readings
            # must not end the run before a port has acted on it (a monitor quit, keys to press).
            serial = read_log(log)
            for port in ports:
                port.poll(serial)
            if done and done(serial):
                stopped = True
                # The output is complete, but the line being written when
                # it was seen may not be: give it a moment to end, so no
                # pattern is judged against half a line.
                settle = time.monotonic() + 1.0
                while proc.poll() is None and time.monotonic() < settle:
                    if read_log(log).endswith("\n"):
                        break
                    time.sleep(0.05)
                if args.monitor_path:
                    args.video = capture_video(args)
                break
            time.sleep(0.05)
        for port in ports:
            port.close()
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        out.seek(0)
        qemu_out = out.read().decode("utf-8", "replace")
    elapsed = time.monotonic() - start
    serial = read_log(log)
    log.close()
    if os.path.exists(log_path):
        os.unlink(log_path)
    status = None if stopped else proc.returncode
    return status, timed_out, serial, qemu_out, elapsed, cmd, waited


def timeout_text(limit, elapsed, waited=0.0):
    if elapsed - waited > limit * WALL_FACTOR:
        return ("timed out after %.0f s, %.0f s of it waiting for the host (%d times the %.0f s limit, "
                "the guest using little of the processor)") % (elapsed, waited, WALL_FACTOR, limit)
    return "timed out: QEMU used its %.0f s of processor time (%.0f s)" % (limit, elapsed)


def file_pattern_problems(label, written, expects, rejects):
    """What a file the guest or QEMU wrote lacks (expects, in order) or holds (rejects)."""
    problems = []
    pos = 0
    for pat in expects:
        mm = re.compile(pat, re.M).search(written, pos)
        if not mm:
            problems.append("%s: missing %r (it holds %r)" % (label, pat, written[:200]))
        else:
            pos = mm.end()
    for pat in rejects:
        mm = re.compile(pat, re.M).search(written)
        if mm:
            problems.append("%s: unexpected %r (%r)" % (label, pat, mm.group(0)[:200]))
    return problems


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kernel", required=True)
    p.add_argument("--suite")
    p.add_argument("--user")
    p.add_argument("--cmdline", default="")
    p.add_argument("--qemu-args", default="")
    p.add_argument("--memory", default="128M")
    p.add_argument("--initrd")
    p.add_argument("--timeout", type=float, default=60,
                   help="limit in seconds of QEMU's processor time (the wall clock's is six times that)")
    p.add_argument("--expect", action="append", default=[])
    p.add_argument("--reject", action="append", default=[])
    p.add_argument("--expect-reset", action="store_true")
    p.add_argument("--timer-check", action="store_true",
                   help="keep the kernel's start-up check of the timer interrupt (no \"no_timer_check\")")
    p.add_argument("--tap", action="store_true", help="count the TAP cases of a boot (see above)")
    p.add_argument("--results", help="file to receive 'passed failed' counts")
    p.add_argument("--name", help="test name for messages")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--serial2-send", help="text typed into COM2 (escapes such as \\r allowed)")
    p.add_argument("--serial2-keyboard", help="COM2 plays a PS/2 keyboard that sends these hex scan codes "
                   "after the ready line (see above)")
    p.add_argument("--serial2-ready", default=r"ready", help="COM1 line after which COM2 is typed into")
    p.add_argument("--serial2-expect", action="append", default=[])
    p.add_argument("--serial2-prompt", help="COM2 output to wait for as well before typing (a shell's prompt: "
                   "input typed before the program set up its terminal may be flushed)")
    p.add_argument("--console-send", action="append", default=[],
                   help="text typed into COM1 once the prompt showed (escapes such as \\r allowed); repeated, "
                   "each further text waits for the prompt to show once more")
    p.add_argument("--console-prompt", help="COM1 output that marks a shell's prompt (needed by --console-send)")
    p.add_argument("--vga-expect", action="append", default=[],
                   help="text that must stand in the VGA text window in attribute 0x07 once the --expect patterns "
                   "showed (repeated)")
    p.add_argument("--screendump", help="file to receive a picture of the screen (with --vga-expect)")
    p.add_argument("--sendkey", action="append", default=[],
                   help="QEMU key names, separated by spaces, pressed on the PS/2 keyboard (repeated; see above)")
    p.add_argument("--sendkey-ready", default=r"ready", help="COM1 line after which each --sendkey group is pressed")
    p.add_argument("--monitor-command", action="append", default=[],
                   help="QEMU monitor command run once the --sendkey-ready line showed")
    p.add_argument("--monitor-ready", help="COM1 line after which the --monitor-command list runs "
                   "(default: the --sendkey-ready line)")
    p.add_argument("--monitor-step", action="store_true",
                   help="run each --monitor-command once the ready line has shown once more (see MonitorCommands)")
    p.add_argument("--monitor-expect", action="append", default=[],
                   help="pattern that must appear in the replies to the --monitor-command commands (repeated)")
    p.add_argument("--capture-file", action="store_true",
                   help="a fresh host file whose path replaces {capture} in --qemu-args (a device's pcap=)")
    p.add_argument("--capture-expect", action="append", default=[],
                   help="bytes (hexadecimal) that must appear in the --capture-file after the run (repeated)")
    p.add_argument("--chardev-file", help="id of a file character device for --qemu-args to use (see above)")
    p.add_argument("--chardev-expect", action="append", default=[],
                   help="pattern that must appear in the --chardev-file's contents after the run (repeated)")
    p.add_argument("--chardev-reject", action="append", default=[],
                   help="pattern that must not appear in the --chardev-file's contents (repeated)")
    p.add_argument("--qemu-log", help="QEMU log items (-d ITEMS) written to a fresh file (see above)")
    p.add_argument("--qemu-log-expect", action="append", default=[],
                   help="pattern that must appear in the --qemu-log file after the run (repeated, in order)")
    p.add_argument("--qemu-log-reject", action="append", default=[],
                   help="pattern that must not appear in the --qemu-log file (repeated)")
    args = p.parse_args()
    if (args.vga_expect or args.screendump) and (args.suite or args.user or not args.expect):
        p.error("--vga-expect and --screendump need a boot run with --expect")
    if args.console_send and not args.console_prompt:
        p.error("--console-send needs --console-prompt")
    if args.monitor_expect and not args.monitor_command:
        p.error("--monitor-expect needs --monitor-command")
    if (args.chardev_expect or args.chardev_reject) and not args.chardev_file:
        p.error("--chardev-expect and --chardev-reject need --chardev-file")
    if (args.qemu_log_expect or args.qemu_log_reject) and not args.qemu_log:
        p.error("--qemu-log-expect and --qemu-log-reject need --qemu-log")
    if args.capture_expect and not args.capture_file:
        p.error("--capture-expect needs --capture-file")
    args.serial2_path = args.console_path = args.monitor_path = args.chardev_path = args.capture_path = None
    args.qemu_log_path = None
    if args.qemu_log:
        fd, args.qemu_log_path = tempfile.mkstemp(prefix="nolvo-qemu-", suffix=".log")
        os.close(fd)
    if args.capture_file:
        fd, args.capture_path = tempfile.mkstemp(prefix="nolvo-capture-", suffix=".bin")
        os.close(fd)
    if args.chardev_file:
        fd, args.chardev_path = tempfile.mkstemp(prefix="nolvo-chardev-", suffix=".out")
        os.close(fd)
    args.video = None
    ports = []
    sockdir = None
    if args.serial2_send is not None and args.serial2_keyboard:
        p.error("--serial2-send and --serial2-keyboard both want COM2")
    if (args.serial2_send is not None or args.serial2_keyboard or args.console_send or args.vga_expect
            or args.screendump or args.sendkey or args.monitor_command):
        sockdir = tempfile.mkdtemp(prefix="nolvo-com-")
    if args.vga_expect or args.screendump or args.sendkey or args.monitor_command:
        args.monitor_path = os.path.join(sockdir, "monitor.sock")
    if args.sendkey:
        ports.append(KeyTyper(args))
    if args.monitor_command:
        ports.append(MonitorCommands(args))
    if args.serial2_send is not None:
        args.serial2_path = os.path.join(sockdir, "com2.sock")
        ports.append(Com2(args))
    if args.serial2_keyboard:
        args.serial2_path = os.path.join(sockdir, "com2.sock")
        ports.append(Com2Keyboard(args))
    if args.console_send:
        args.console_path = os.path.join(sockdir, "com1")
        ports.append(Console(args))
    name = args.name or args.suite or (args.user and "user." + args.user) or "boot"

    cmdline = args.cmdline
    if "earlyprintk=" not in cmdline:
        cmdline = (DEFAULT_EARLYPRINTK + " " + cmdline).strip()
    kernel_words = cmdline.split(" -- ", 1)[0].split()
    if not any(w.startswith("console=") for w in kernel_words):
        # The VT console would otherwise take the log as the first console.
        words = cmdline.split(" -- ", 1)
        words[0] += " console=ttyS0"
        cmdline = " -- ".join(words)
    kernel_words = cmdline.split(" -- ", 1)[0].split()
    if "quiet" in kernel_words and not any(w.split("=", 1)[0].replace("-", "_") in LEVEL_WORDS for w in kernel_words):
        # Warnings are printed at level 4, which "quiet" (level 4) hides.
        words = cmdline.split(" -- ", 1)
        words[0] += " " + QUIET_LOGLEVEL
        cmdline = " -- ".join(words)
    if not args.timer_check and "no_timer_check" not in kernel_words:
        # The start-up check of the timer interrupt waits a fixed number of
        # time-stamp cycles for 4 ticks; a host that starves the guest then
        # fails it, and the boot ends in a panic.  Tests of that check ask
        # for it (--timer-check) and boot counting instructions.
        words = cmdline.split(" -- ", 1)
        words[0] += " no_timer_check"
        cmdline = " -- ".join(words)
    if args.suite:
        cmdline += " ktest=" + args.suite
    if args.user:
        # Kernel words go before a "--"; what follows it is for the program.
        words = cmdline.split(" -- ", 1) if " -- " in cmdline else [cmdline]
        words[0] += " rdinit=/t/%s" % args.user
        cmdline = " -- ".join(words)
    judged = bool(args.suite or args.user)

    done = None
    if args.tap:
        def done(serial):
            return SUMMARY.search(serial) is not None
    elif not judged and args.expect and not args.expect_reset:
        def done(serial):
            if any(isinstance(port, Console) and port.sent < len(args.console_send) for port in ports):
                return False
            return not missing_expects(args.expect, serial)
    status, timed_out, serial, qemu_out, elapsed, cmd, waited = run(args, cmdline, done, ports)
    if sockdir:
        for path in (args.serial2_path, args.monitor_path):
            if path and os.path.exists(path):
                os.unlink(path)
        os.rmdir(sockdir)
    sys.stdout.write(serial)
    if qemu_out.strip():
        sys.stdout.write("[qemu] " + qemu_out)

    problems = []
    passed = failed = 0
    if judged:
        oks = len(re.findall(r"^ok \d+ ", serial, re.M))
        not_oks = len(re.findall(r"^not ok\b", serial, re.M))
        m = SUMMARY.findall(serial)
        if timed_out:
            problems.append(timeout_text(args.timeout, elapsed, waited))
        if not m:
            problems.append("no closing 'N passed, N failed' line")
            passed, failed = oks, max(not_oks, 1)
        else:
            passed, failed = int(m[-1][0]), int(m[-1][1])
            if passed != oks or failed < not_oks:
                problems.append("summary disagrees with the TAP lines (%d ok, %d not ok)" % (oks, not_oks))
        if status == 0 and not timed_out:
            problems.append("QEMU reset (triple fault) or stopped without the debug exit")
        elif status == 3:
            problems.append("cases failed")
        elif status == 5:
            problems.append("run aborted (unexpected trap, panic or halt)")
        elif status != 1 and not timed_out:
            problems.append("QEMU exit status %d" % status)
        if passed == 0 and failed == 0:
            problems.append("no test case ran")
        for pat in missing_expects(args.expect, serial):
            problems.append("missing output: %r" % pat)
        if problems and failed == 0:
            failed = 1
    else:
        for pat in missing_expects(args.expect, serial):
            problems.append("missing output: %r" % pat)
        # Only whole lines are judged: a line cut off when the run was
        # stopped (a panic message ending in "Attempt", say) could match a
        # pattern that its full text would not.
        whole = serial[:serial.rfind("\n") + 1]
        for pat in args.reject:
            if re.search(pat, whole, re.M):
                problems.append("unexpected output: %r" % pat)
        if args.vga_expect:
            if args.video is None:
                problems.append("video memory: not captured (the monitor did not answer or the run ended first)")
            else:
                for text in args.vga_expect:
                    if text_cells(text) not in args.video:
                        problems.append("video memory: %r not found in attribute 0x07" % text)
        if args.expect_reset and (timed_out or status != 0):
            problems.append("no reset before the time-out" if timed_out else "QEMU exit status %s" % status)
        if args.tap:
            # A stressor's tcflow() on the console sends STOP and START
            # characters: they are no part of the lines.
            serial = serial.replace("\x11", "").replace("\x13", "")
            oks = len(re.findall(r"^ok \d+ ", serial, re.M))
            not_oks = len(re.findall(r"^not ok\b", serial, re.M))
            m = SUMMARY.findall(serial)
            if not m:
                problems.append(timeout_text(args.timeout, elapsed, waited) if timed_out
                                else "no closing 'N passed, N failed' line")
                passed, failed = oks, not_oks
            else:
                passed, failed = int(m[-1][0]), int(m[-1][1])
                if passed != oks or failed != not_oks:
                    problems.append("summary disagrees with the TAP lines (%d ok, %d not ok)" % (oks, not_oks))
                if failed:
                    problems.append("cases failed")
                if passed == 0 and failed == 0:
                    problems.append("no test case ran")
            if problems and failed == 0:
                failed = 1
        else:
            passed, failed = (0, 1) if problems else (1, 0)

    for path, label, expects, rejects in ((args.chardev_path, "chardev %s" % args.chardev_file,
                                           args.chardev_expect, args.chardev_reject),
                                          (args.qemu_log_path, "QEMU log", args.qemu_log_expect,
                                           args.qemu_log_reject)):
        if not path:
            continue
        with open(path, "rb") as f:
            written = f.read().decode("utf-8", "replace")
        os.unlink(path)
        file_problems = file_pattern_problems(label, written, expects, rejects)
        if file_problems:
            problems += file_problems
            if failed == 0:
                failed = 1
                if not judged:
                    passed = 0
    if args.capture_path:
        with open(args.capture_path, "rb") as f:
            captured = f.read()
        os.unlink(args.capture_path)
        for want in args.capture_expect:
            if bytes.fromhex(want) not in captured:
                problems.append("capture: missing bytes %s (%d bytes captured)" % (want, len(captured)))
                if failed == 0:
                    failed = 1
                    if not judged:
                        passed = 0
    port_problems = [x for port in ports for x in port.problems()]
    if port_problems:
        problems += port_problems
        if args.suite and failed == 0:
            failed = 1
        elif not args.suite:
            passed, failed = 0, 1
    if args.results:
        with open(args.results, "w") as f:
            f.write("%d %d\n" % (passed, failed))
    verdict = "FAIL" if problems else "PASS"
    print("[run-qemu] %s %s: %d passed, %d failed (%.1f s)%s" % (
        verdict, name, passed, failed, elapsed, "".join("\n[run-qemu]   " + x for x in problems)))
    if problems or args.verbose:
        print("[run-qemu] command: " + " ".join(shlex.quote(c) for c in cmd))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
