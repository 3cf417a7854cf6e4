"""What every fake toolchain command shares: the invocation log and the behaviours a test can
ask for (hangs, noise, floods, exit codes, signals, raw bytes)."""

import json
import os
import signal
import sys
import time

PROVIDER_KEYS = ("DEEPSEEK", "KIMI", "GLM")
CONTROL_FILE = ".fake_toolchain.json"


_control_document = None


def _read_control():
    global _control_document
    if _control_document is None:
        try:
            with open(CONTROL_FILE, encoding="utf-8") as handle:
                document = json.load(handle)
        except (OSError, ValueError):
            document = {}
        _control_document = document if isinstance(document, dict) else {}
    return _control_document


def log_invocation(argv):
    """Appends {argv, cwd, provider_keys} to the file named by FAKE_TOOLCHAIN_LOG, one line per
    run, so a test can tell which runs happened (or that none did). The control file is read
    first: once a test sees a run logged, changing the control file affects only later runs."""
    _read_control()
    path = os.environ.get("FAKE_TOOLCHAIN_LOG")
    if not path:
        return
    record = {
        "argv": [os.path.basename(argv[0])] + list(argv[1:]),
        "cwd": os.getcwd(),
        "provider_keys": [key for key in PROVIDER_KEYS if key in os.environ],
    }
    line = (json.dumps(record) + "\n").encode()
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def control(section):
    """The behaviour object for one command from the control file in the working directory, as
    it was when the run started."""
    value = _read_control().get(section, {})
    return value if isinstance(value, dict) else {}


def write_all(fd, data):
    if isinstance(data, str):
        data = data.encode()
    view = memoryview(data)
    try:
        while view:
            written = os.write(fd, view)
            view = view[written:]
    except BrokenPipeError:
        os._exit(141)


def flood(count, unit):
    """`count` characters made of `unit` repeated, written in pieces."""
    unit = unit or "x"
    piece = unit * max(1, 65536 // len(unit))
    left = count
    while left > 0:
        part = piece[: min(len(piece), left)]
        write_all(1, part)
        left -= len(part)


def hang(seconds):
    time.sleep(3600 if seconds is True else float(seconds))


def run(behaviour, produce):
    """Runs one command: `produce()` returns (stdout text, exit code); `behaviour` may replace
    or decorate it. Returns the exit code."""
    if "wait_file" in behaviour:
        while not os.path.exists(behaviour["wait_file"]):
            time.sleep(0.01)
    if behaviour.get("read_stdin"):
        data = sys.stdin.buffer.read()
        write_all(1, "stdin bytes: %d\n" % len(data))
    if "stderr" in behaviour:
        write_all(2, behaviour["stderr"])
    for stream, text in behaviour.get("interleave", []):
        write_all(2 if stream == "stderr" else 1, text)
    if "noise" in behaviour:
        write_all(1, behaviour["noise"])
    if "hang" in behaviour:
        hang(behaviour["hang"])
    if "output" in behaviour:
        text, code = behaviour["output"], 0
    elif "output_hex" in behaviour:
        text, code = bytes.fromhex(behaviour["output_hex"]), 0
    elif behaviour.get("flood_only"):
        text, code = "", 0
    else:
        text, code = produce()
    write_all(1, text)
    if "flood" in behaviour:
        flood(int(behaviour["flood"]), behaviour.get("flood_unit", "x"))
    if behaviour.get("close_and_hang"):
        os.close(1)
        os.close(2)
        hang(behaviour["close_and_hang"])
    if "signal" in behaviour:
        os.kill(os.getpid(), int(behaviour["signal"]))
        signal.pause()
    return int(behaviour.get("exit", code))
