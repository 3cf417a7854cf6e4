#!/usr/bin/env python3
"""A scripted loopback fake of an OpenAI-compatible chat-completions service.

Usage: fake_chat.py --script SCRIPT.json [--record REQUESTS.jsonl] [--lifeline] [--control DIR]

Listens on 127.0.0.1 with a port chosen by the kernel and prints that port as the first line of
standard output. Every HTTP request it receives consumes the next reply of the script, in arrival
order, and is appended to the record file. The script format is described in README.md.
"""

import argparse
import gzip
import json
import os
import re
import select
import socket
import sys
import threading
import time

EXHAUSTED_BODY = "fake_chat: script exhausted"


class Script:
    """The replies, handed out one per request under a lock. A request whose body matches a
    route's expression takes the route's next reply instead, so several conversations (a parent
    and its child agents) can share one fake without depending on their interleaving."""

    def __init__(self, document):
        if isinstance(document, list):
            document = {"replies": document}
        self.replies = document.get("replies", [])
        self.repeat = bool(document.get("repeat", False))
        self.await_jobs = bool(document.get("await_jobs", False))
        self.next_index = 0
        self.routes = [[re.compile(route["match"]), route.get("replies", []), 0]
                       for route in document.get("routes", [])]
        self.lock = threading.Lock()
        # The held replies not yet released, by the request they answer.
        self.held = []

    def take(self, body=b""):
        with self.lock:
            for waiting in self.held:
                # A client that gave up waiting for a held reply (its idle timeout) asks the same
                # again on a new connection: the same reply answers it, as a model would, rather
                # than the conversation's next one.
                if waiting.body == body and not waiting.taken and waiting.connection.peer_closed():
                    waiting.taken = True
                    return waiting.reply
            text = body.decode("utf-8", "replace") if self.routes else ""
            for route in self.routes:
                if route[0].search(text) is None:
                    continue
                if route[2] >= len(route[1]):
                    if not self.repeat or not route[1]:
                        return {"status": 500, "body": EXHAUSTED_BODY}
                    route[2] = 0
                route[2] += 1
                return route[1][route[2] - 1]
            if self.next_index >= len(self.replies):
                if not self.repeat or not self.replies:
                    return {"status": 500, "body": EXHAUSTED_BODY}
                self.next_index = 0
            reply = self.replies[self.next_index]
            self.next_index += 1
            return reply


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        if path:
            open(path, "w").close()

    def record(self, head_lines, body):
        if not self.path:
            return
        line = json.dumps({"head": head_lines, "body": body.decode("utf-8", "replace")},
                          ensure_ascii=False)
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(line + "\n")
            f.flush()


class PeerClosed(Exception):
    pass


class Connection:
    """One accepted connection with a read-ahead buffer. The buffer is a bytearray and is searched
    only where it grew, so a request body of many megabytes costs linear time."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()

    def fill(self):
        data = self.sock.recv(1 << 18)
        if not data:
            raise PeerClosed()
        self.buffer += data

    def read_until(self, marker):
        start = 0
        while True:
            at = self.buffer.find(marker, start)
            if at >= 0:
                out = bytes(self.buffer[:at])
                del self.buffer[:at + len(marker)]
                return out
            start = max(0, len(self.buffer) - len(marker) + 1)
            self.fill()

    def read_exactly(self, n):
        while len(self.buffer) < n:
            self.fill()
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def read_request(self):
        """Returns (head lines, header map with lower-case names, body bytes)."""
        head = self.read_until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            pieces = []
            while True:
                size = int(self.read_until(b"\r\n").split(b";")[0].strip(), 16)
                if size == 0:
                    # Trailer lines end with an empty line.
                    while self.read_until(b"\r\n"):
                        pass
                    break
                pieces.append(self.read_exactly(size))
                self.read_until(b"\r\n")
            body = b"".join(pieces)
        else:
            body = self.read_exactly(int(headers.get("content-length", "0") or 0))
        return lines, headers, body

    def peer_closed(self):
        """Whether the peer closed its end, looked at without waiting."""
        try:
            return self.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def wait_for_peer_close(self, limit_ms):
        """Holds the connection silent until the peer closes it or the limit passes."""
        deadline = time.monotonic() + limit_ms / 1000.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.sock.settimeout(left)
            try:
                if not self.sock.recv(65536):
                    return
            except socket.timeout:
                return
            finally:
                self.sock.settimeout(None)


def reply_body_bytes(reply):
    if "body_json" in reply:
        return json.dumps(reply["body_json"], separators=(",", ":"), ensure_ascii=False).encode()
    if "body_base64" in reply:
        import base64
        return base64.b64decode(reply["body_base64"])
    return reply.get("body", "").encode("utf-8")


def head_bytes(status, reason, headers):
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += ["%s: %s" % (name, value) for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


REASONS = {200: "OK", 201: "Created", 400: "Bad Request", 401: "Unauthorized",
           408: "Request Timeout", 429: "Too Many Requests", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable"}


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data) if data else b""


def send_body_reply(conn, reply, keep_alive):
    status = reply.get("status", 200)
    body = reply_body_bytes(reply)
    headers = [tuple(h) for h in reply.get("headers", [["Content-Type", "application/json"]])]
    if reply.get("gzip"):
        body = gzip.compress(body)
        headers.append(("Content-Encoding", "gzip"))
    framing = reply.get("framing", "length")
    if framing == "length":
        headers.append(("Content-Length", str(len(body))))
    elif framing == "chunked":
        headers.append(("Transfer-Encoding", "chunked"))
    if framing == "close" or not keep_alive or "truncate" in reply:
        headers.append(("Connection", "close"))
        keep_alive = False
    out = head_bytes(status, reply.get("reason", REASONS.get(status, "Status")), headers)
    if "truncate" in reply:
        conn.sock.sendall(out + body[:reply["truncate"]])
        return False
    if framing == "chunked":
        size = max(1, reply.get("chunk_size", 4096))
        for at in range(0, len(body), size):
            out += chunk(body[at:at + size])
        out += b"0\r\n\r\n"
    else:
        out += body
    conn.sock.sendall(out)
    return keep_alive


def delta_chunk(delta):
    return {"id": "fake", "object": "chat.completion.chunk",
            "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}


def event_text(event, eol):
    """The bytes of one scripted stream event, or None for a pure delay."""
    def data_event(text):
        return "".join("data: %s%s" % (line, eol) for line in text.split("\n")) + eol

    compact = lambda value: json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    if "raw" in event:
        return event["raw"]
    if "data" in event:
        return data_event(event["data"])
    if "json" in event:
        return data_event(compact(event["json"]))
    if "content" in event:
        return data_event(compact(delta_chunk({"content": event["content"]})))
    if "reasoning" in event:
        return data_event(compact(delta_chunk({"reasoning_content": event["reasoning"]})))
    if "tool_calls" in event:
        return data_event(compact(delta_chunk({"tool_calls": event["tool_calls"]})))
    if "usage" in event:
        return data_event(compact({"id": "fake", "choices": [], "usage": event["usage"]}))
    if event.get("done"):
        return data_event("[DONE]")
    return None


def expand_events(events):
    for event in events:
        if "repeat" in event:
            inner = event["repeat"]
            for _ in range(inner.get("count", 1)):
                yield from expand_events(inner.get("events", []))
        else:
            yield event


RENDERED = {}


def send_sse_reply(conn, reply, control=None):
    if reply.get("cache"):
        key = id(reply)
        if key not in RENDERED:
            RENDERED[key] = render_sse_reply(reply)
        conn.sock.sendall(RENDERED[key])
        return False
    status = reply.get("status", 200)
    headers = [tuple(h) for h in reply.get("headers", [["Content-Type", "text/event-stream"]])]
    framing = reply.get("framing", "chunked")
    if framing == "chunked":
        headers.append(("Transfer-Encoding", "chunked"))
    else:
        headers.append(("Connection", "close"))
    eol = reply.get("eol", "\n")
    pending = bytearray(head_bytes(status, reply.get("reason", REASONS.get(status, "OK")), headers))

    def flush():
        if pending:
            conn.sock.sendall(pending)
            pending.clear()

    for event in expand_events(reply["sse"]):
        text = event_text(event, eol)
        if text is None:
            flush()
            if "hold" in event and control:
                wait_for_release(control, event["hold"])
            time.sleep(event.get("delay_ms", 0) / 1000.0)
            continue
        data = text.encode("utf-8")
        pending += chunk(data) if framing == "chunked" else data
        if len(pending) >= 65536:
            flush()
    end = reply.get("end", "done")
    if end in ("done", "done_held"):
        data = event_text({"done": True}, eol).encode()
        pending += chunk(data) if framing == "chunked" else data
        end = "eof" if end == "done" else end
    if end == "eof" and framing == "chunked":
        pending += b"0\r\n\r\n"
    flush()
    if end == "hang":
        conn.wait_for_peer_close(reply.get("hang_ms", 30000))
    if end == "done_held":
        hold_body_open(conn, reply, framing, eol, control)
    # A streamed reply always ends its connection: framing "close" needs it, and a "cut" is
    # exactly a close without the final chunk.
    return False


def wait_for_release(control, tag):
    """Marks that the stream reached a held point (`arrived.<tag>`) and waits until the test
    creates `release.<tag>`."""
    open(os.path.join(control, "arrived." + tag), "w").close()
    release = os.path.join(control, "release." + tag)
    while not os.path.exists(release):
        time.sleep(0.005)


def hold_body_open(conn, reply, framing, eol, control):
    """After "[DONE]": keeps the body open, a comment line every `trickle_ms` when given, until
    the test creates `release.<held_until>` in the control directory or `held_ms` pass; then ends
    the body. A client that closes the connection first ends the hold, and the fake appends a
    line to `client_closed.<held_until>` there: the milliseconds from "[DONE]" to the close."""
    held_at = time.monotonic()
    tag = reply.get("held_until", "")
    release = os.path.join(control, "release." + tag) if control else ""
    held_ms = reply.get("held_ms")
    deadline = time.monotonic() + held_ms / 1000.0 if held_ms is not None else None
    trickle = reply.get("trickle_ms")
    comment = (": keep-alive" + eol).encode()
    writing = True
    waited = 0.0
    while release and not os.path.exists(release):
        if deadline is not None and time.monotonic() >= deadline:
            break
        if client_closed(conn, 0.005):
            writing = False
            if control:
                with open(os.path.join(control, "client_closed." + tag), "a") as f:
                    f.write("%d\n" % int((time.monotonic() - held_at) * 1000))
            break
        waited += 0.005
        if trickle and writing and waited * 1000 >= trickle:
            waited = 0.0
            try:
                conn.sock.sendall(chunk(comment) if framing == "chunked" else comment)
            except OSError:
                writing = False
    if framing == "chunked" and writing:
        try:
            conn.sock.sendall(b"0\r\n\r\n")
        except OSError:
            pass


def client_closed(conn, wait_s):
    """Whether the client closed or reset the connection, waiting at most `wait_s` to see it.
    Anything it sends meanwhile is kept for the next request."""
    readable, _, _ = select.select([conn.sock], [], [], wait_s)
    if not readable:
        return False
    try:
        data = conn.sock.recv(65536)
    except OSError:
        return True
    conn.buffer += data
    return not data


def render_sse_reply(reply):
    """The whole response of a streamed reply without delays, as bytes."""
    class Collector:
        def __init__(self):
            self.data = bytearray()

        def sendall(self, data):
            self.data += data

    class Sink:
        sock = Collector()

        def wait_for_peer_close(self, limit_ms):
            pass

    sink = Sink()
    send_sse_reply(sink, dict(reply, cache=False))
    return bytes(sink.sock.data)


def substitute(value, found):
    """The value with every "{{NAME}}" in its strings replaced by the capture NAME."""
    if isinstance(value, str):
        for name, text in found.items():
            value = value.replace("{{%s}}" % name, text)
        return value
    if isinstance(value, list):
        return [substitute(item, found) for item in value]
    if isinstance(value, dict):
        return {key: substitute(item, found) for key, item in value.items()}
    return value


def with_captures(reply, body):
    """The reply with its captures taken from the request body; a capture that finds nothing
    turns the reply into a 500 that names it."""
    captures = reply.get("captures")
    if not captures:
        return reply
    text = body.decode("utf-8", "replace")
    found = {}
    for name, pattern in captures.items():
        match = re.search(pattern, text)
        if match is None:
            return {"status": 500, "body": "fake_chat: capture %s found nothing" % name}
        found[name] = match.group(1) if match.groups() else match.group(0)
    return substitute({k: v for k, v in reply.items() if k != "captures"}, found)


# A script call that outlived its inline window answers with this; the job is what the script's
# next reply would have seen as the call's output.
HANDOFF = re.compile(r"moved to the background as job ([A-Za-z0-9_-]+)")
HANDOFF_TEXT = b"moved to the background as job "
AWAIT_ID = "fake-await-"
# Waits and reads of one conversation at the most: a tool that never answers as expected cannot
# keep the fake from going on with the script.
AWAIT_LIMIT = 100


def call_reply(calls):
    """A streamed reply that calls each (id, name, arguments) in `calls`."""
    fragments = [{"index": i, "id": call_id, "type": "function",
                  "function": {"name": name, "arguments": json.dumps(arguments)}}
                 for i, (call_id, name, arguments) in enumerate(calls)]
    return {"status": 200, "sse": [{"tool_calls": fragments},
                                   {"usage": {"prompt_tokens": 8, "completion_tokens": 3,
                                              "total_tokens": 11}}]}


def await_reply(body):
    """When the request answers a script call that moved to the background, the reply that waits
    for the job and then reads its output, in place of the script's next reply; None otherwise.

    So a scripted conversation sees each script's whole output however long the script ran on a
    loaded machine. The calls carry ids that start with AWAIT_ID: a wait for the jobs, then one
    output read per job (id AWAIT_ID + "output-" + job + "-" + n), again while a job runs."""
    if HANDOFF_TEXT not in body:
        return None  # no hand-off in the conversation: nothing to parse
    try:
        messages = json.loads(body.decode("utf-8")).get("messages")
    except (ValueError, AttributeError):
        return None
    if not isinstance(messages, list):
        return None
    assistant = [i for i, m in enumerate(messages)
                 if isinstance(m, dict) and m.get("role") == "assistant"]
    if not assistant:
        return None
    calls = messages[assistant[-1]].get("tool_calls") or []
    answers = {m.get("tool_call_id"): m["content"] for m in messages[assistant[-1] + 1:]
               if isinstance(m, dict) and m.get("role") == "tool"
               and isinstance(m.get("content"), str)}
    ours = [c for c in calls if str(c.get("id", "")).startswith(AWAIT_ID)]
    rounds = sum(1 for i in assistant
                 if any(str(c.get("id", "")).startswith(AWAIT_ID)
                        for c in messages[i].get("tool_calls") or []))
    if rounds >= AWAIT_LIMIT:
        return None

    def wait_for(jobs):
        return call_reply([(AWAIT_ID + "wait-%d" % rounds, "job_wait", {"job_ids": jobs})])

    def read(jobs):
        return call_reply([(AWAIT_ID + "output-%s-%d" % (job, rounds), "job_output",
                            {"job_id": job}) for job in jobs])

    if not ours:
        jobs = []
        for call in calls:
            for match in HANDOFF.finditer(answers.get(call.get("id"), "")):
                if match.group(1) not in jobs:
                    jobs.append(match.group(1))
        return wait_for(jobs) if jobs else None
    name = ours[0].get("function", {}).get("name")
    try:
        arguments = [json.loads(c.get("function", {}).get("arguments") or "{}") for c in ours]
    except ValueError:
        return None
    results = [answers.get(c.get("id"), "") for c in ours]
    if any(text.startswith("error") for text in results):
        return None  # no job tools here, or no such job: go on with the script
    if name == "job_wait":
        return read(arguments[0].get("job_ids", []))
    running = [a.get("job_id") for a, text in zip(arguments, results)
               if "<system>job=%s running" % a.get("job_id") in text]
    return wait_for(running) if running else None


class Held:
    """A held reply (as the script gave it, before captures) and the request it answers."""

    def __init__(self, reply, body, connection):
        self.reply = reply
        self.body = body
        self.connection = connection
        self.taken = False


def hold_reply(control, tag, script, held):
    """Marks the arrival of a held request and waits until the test releases it. False where the
    client asked again meanwhile, and the new request took the reply, or where the client gave up
    before the release: then the reply stays for the request it asks again."""
    if not control:
        return True
    open(os.path.join(control, "arrived." + tag), "w").close()
    release = os.path.join(control, "release." + tag)
    with script.lock:
        script.held.append(held)
    while not os.path.exists(release):
        if held.taken:
            break
        time.sleep(0.005)
    with script.lock:
        if not held.taken and held.connection.peer_closed():
            # Released while the client was between giving up and asking again (its retry
            # waits a moment first): the reply must not go to the closed connection.
            return False
        script.held.remove(held)
    return not held.taken


def mark_times(control, tag, arrived_ns):
    """Appends the arrival of a marked reply's request and the end of the reply (CLOCK_MONOTONIC
    nanoseconds) to mark.<tag> in the control directory."""
    if not control:
        return
    with open(os.path.join(control, "mark." + tag), "a") as f:
        f.write("%d %d\n" % (arrived_ns, time.monotonic_ns()))


def serve_connection(sock, script, recorder, control):
    conn = Connection(sock)
    try:
        while True:
            head, headers, body = conn.read_request()
            arrived_ns = time.monotonic_ns()
            recorder.record(head, body)
            reply = await_reply(body) if script.await_jobs else None
            scripted = None
            if reply is None:
                scripted = script.take(body)
                reply = with_captures(scripted, body)
            keep_alive = headers.get("connection", "").lower() != "close"
            if reply.get("hold"):
                held = Held(scripted if scripted is not None else reply, body, conn)
                if not hold_reply(control, reply["hold"], script, held):
                    return
            if reply.get("delay_ms"):
                time.sleep(reply["delay_ms"] / 1000.0)
            if reply.get("stall"):
                conn.wait_for_peer_close(reply.get("stall_ms", 30000))
                return
            if reply.get("close"):
                return
            if "sse" in reply:
                keep_alive = send_sse_reply(conn, reply, control)
            else:
                keep_alive = send_body_reply(conn, reply, keep_alive)
            if reply.get("mark"):
                mark_times(control, reply["mark"], arrived_ns)
            if not keep_alive:
                return
    except (PeerClosed, ConnectionError, OSError, ValueError):
        pass
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record")
    parser.add_argument("--lifeline", action="store_true",
                        help="exit when standard input reaches its end")
    parser.add_argument("--control",
                        help="directory of the arrival and release marks of held replies")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = Script(json.load(f))
    recorder = Recorder(args.record)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    sys.stdout.write("%d\n" % listener.getsockname()[1])
    sys.stdout.flush()

    if args.lifeline:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()

    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve_connection, args=(sock, script, recorder, args.control),
                         daemon=True).start()


if __name__ == "__main__":
    main()
