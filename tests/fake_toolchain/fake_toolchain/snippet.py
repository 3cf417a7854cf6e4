"""What the fake `tarn run` and `tarnrun` do with a script: Brindle cannot be compiled here, so a
script's behaviour comes from directive comments (`//@ ...`) and from the plain
`println(...)` calls of `fn main { ... }`. See ../README.md, "Scripts"."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

from . import common

PRINTLN = re.compile(r'println\(\s*("(?:[^"\\]|\\.)*"|-?[0-9]+)\s*\)')


def directives(text):
    """(name, rest) for every `//@ name rest` line, in order."""
    found = []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("//@ "):
            name, _, rest = stripped[4:].partition(" ")
            found.append((name, rest))
    return found


def printed(text):
    """The texts of the plain println calls, when the script has no run directive."""
    out = []
    for match in PRINTLN.finditer(text):
        literal = match.group(1)
        out.append(json.loads(literal) if literal.startswith('"') else literal)
    return out


def under(path, root):
    """Whether `path` is `root` or below it, compared by components, not by text prefix."""
    parts = [p for p in os.path.normpath(path).split("/") if p]
    base = [p for p in os.path.normpath(root).split("/") if p]
    return parts[: len(base)] == base


def spawn_allowed(policy, argv):
    for rule in policy.get("process", {}).get("allow", []):
        prefix = rule.get("args_prefix", [])
        if rule.get("program") == argv[0] and argv[1 : 1 + len(prefix)] == prefix:
            return True
    return False


def write_allowed(policy, path):
    roots = policy.get("fs", {}).get("write", [])
    return any(under(os.path.abspath(path), root) for root in roots)


def ptc_call(env, tool, arguments):
    """One tool call through the endpoint named by HALYARD_PTC; the reply as compact JSON, or
    "ptc: unavailable" when the run has no program."""
    import urllib.request

    entry = json.loads(env.get("HALYARD_PTC", "{}"))
    if "url" not in entry:
        return "ptc: unavailable"
    body = json.dumps({"version": 1, "name": tool, "arguments": json.loads(arguments)})
    request = urllib.request.Request(
        entry["url"],
        data=body.encode("utf-8"),
        headers={"Authorization": "Bearer " + entry["token"], "Content-Type": "application/json"},
        method="POST",
    )
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=30) as reply:
        return json.dumps(json.loads(reply.read()), separators=(",", ":"))


def hold_connection(env, leak, release):
    """Opens a connection to the endpoint named by HALYARD_PTC and sends nothing on it; writes
    the endpoint's URL, the token and the connection's source port as one JSON object to `leak`,
    then keeps the connection until `release` exists (at most 30 s)."""
    import socket

    entry = json.loads(env.get("HALYARD_PTC", "{}"))
    if "url" not in entry:
        return "ptc: unavailable"
    host, port = entry["url"].split("/")[2].rsplit(":", 1)
    held = socket.create_connection((host, int(port)))
    try:
        with open(leak + ".part", "w", encoding="utf-8") as handle:
            json.dump({"url": entry["url"], "token": entry["token"],
                       "port": held.getsockname()[1]}, handle)
        os.rename(leak + ".part", leak)
        deadline = time.monotonic() + 30
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        held.close()
    return "held"


def with_last_reply(arguments, last):
    """The arguments with every "{{last.a.0.b}}" replaced by the value at that path (keys and
    array indexes) of the previous `tool` reply (a string as it stands, anything else as compact
    JSON)."""
    def value(match):
        found = last
        for key in match.group(1).split("."):
            if isinstance(found, list) and key.isdigit() and int(key) < len(found):
                found = found[int(key)]
            else:
                found = found.get(key) if isinstance(found, dict) else None
        return found if isinstance(found, str) else json.dumps(found, separators=(",", ":"))
    return re.sub(r"\{\{last\.([A-Za-z0-9_.]+)\}\}", value, arguments)


def run(text, args, policy=None):
    """Runs the script's directives (or its println calls). `policy` is the parsed policy.json
    of `tarnrun --policy`, None when nothing is enforced. Returns the exit status."""
    found = [(n, r) for n, r in directives(text) if not n.startswith("build-")]
    if not found:
        for line in printed(text):
            common.write_all(1, "%s\n" % line)
        return 0
    env = dict(os.environ)
    if policy is not None:
        env.update(policy.get("env", {}).get("set", {}))
    last = {}
    for name, rest in found:
        if name == "print":
            common.write_all(1, rest + "\n")
        elif name == "stderr":
            common.write_all(2, rest + "\n")
        elif name == "raw":
            common.write_all(1, bytes.fromhex(rest))
        elif name == "sleep":
            time.sleep(float(rest))
        elif name == "exit":
            return int(rest)
        elif name == "env":
            common.write_all(1, "%s=%s\n" % (rest, env.get(rest, "<unset>")))
        elif name == "args":
            common.write_all(1, json.dumps(args) + "\n")
        elif name == "spawn":
            argv = json.loads(rest)
            if policy is not None and not spawn_allowed(policy, argv):
                common.write_all(2, "Sandbox policy blocked spawn: %s\n" % argv[0])
                return 1
            sys.stdout.flush()
            code = subprocess.call(argv, env=env)
            common.write_all(1, "spawn exit=%d\n" % code)
        elif name == "tool":
            tool, _, arguments = rest.partition(" ")
            reply = ptc_call(env, tool, with_last_reply(arguments or "{}", last))
            common.write_all(1, reply + "\n")
            last = json.loads(reply) if reply.startswith("{") else {}
        elif name == "tool-async":
            tool, _, arguments = rest.partition(" ")
            threading.Thread(
                target=ptc_call, args=(env, tool, arguments or "{}"), daemon=True
            ).start()
        elif name == "hold-connection":
            leak, _, release = rest.partition(" ")
            common.write_all(1, hold_connection(env, leak, release) + "\n")
        elif name == "wait-file":
            deadline = time.monotonic() + 30
            while not os.path.exists(rest) and time.monotonic() < deadline:
                time.sleep(0.01)
        elif name == "write":
            path, _, content = rest.partition(" ")
            if policy is not None and not write_allowed(policy, path):
                common.write_all(2, "Sandbox policy blocked write: %s\n" % path)
                return 1
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(content)
    return 0


def build(text, target_dir):
    """The fake build: `build-*` directives, then the artifact (a copy of the script) at
    <target-dir>/wasm/debug/build/single/single.wasm. Returns the exit status."""
    os.makedirs(target_dir, exist_ok=True)
    marker = os.path.join(target_dir, ".building")
    # A stopped build still gives its target directory back.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
    except FileExistsError:
        common.write_all(2, "error: another build is using %s\n" % target_dir)
        return 1
    try:
        return build_locked(text, target_dir)
    finally:
        os.unlink(marker)


def build_locked(text, target_dir):
    artifact = os.path.join(target_dir, "wasm", "debug", "build", "single", "single.wasm")
    make_artifact = True
    for name, rest in directives(text):
        if name == "build-sleep":
            time.sleep(float(rest))
        elif name == "build-warn":
            common.write_all(2, "warning: %s\n" % rest)
        elif name == "build-print":
            common.write_all(1, rest + "\n")
        elif name == "build-fail":
            if rest:
                common.write_all(2, "error: %s\n" % rest)
            return 1
        elif name == "build-report":
            common.write_all(1, json.dumps({"artifacts_path": [rest or artifact]}) + "\n")
        elif name == "build-no-artifact":
            make_artifact = False
    if make_artifact:
        os.makedirs(os.path.dirname(artifact), exist_ok=True)
        with open(artifact, "w", encoding="utf-8") as handle:
            handle.write(text)
    return 0
