#!/usr/bin/env python3
"""A scripted MCP server for the client's tests, standard library only.

    fake_mcp.py stdio SCENARIO        one JSON message per line on stdin/stdout
    fake_mcp.py http SCENARIO         prints its port, serves POST/DELETE on 127.0.0.1 until
                                      its standard input ends

Every message (and for HTTP every request's method, path and headers) is appended as one JSON
line to the file named by FAKE_MCP_LOG when that is set. SCENARIOS below says what each
scenario does differently from the plain server.
"""
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOOLS = [
    {"name": "echo", "description": "Echoes its text",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "add", "inputSchema": {"type": "object"}},
]

SCENARIOS = {
    "plain": "answers initialize (2025-11-25), tools/list (echo, add), tools/call",
    "old_version": "answers initialize with protocol version 2024-11-05",
    "bad_version": "answers initialize with protocol version 2025-01-01",
    "banner": "stdio: a banner line, CRLF line ends, blank lines and a line nested 1,025 deep",
    "batch": "answers tools/list inside a batch array holding a stray number",
    "odd_ids": "answers each request with id \"1\" and 1.5 first, then with the id as a float",
    "server_ping": "sends a ping with the string id abc and a sampling request before answering",
    "paged": "lists tools over two pages (nextCursor p2)",
    "no_tools": "lists no tools",
    "duplicate": "lists echo twice",
    "hang": "never answers initialize",
    "ignore_term": "ignores SIGTERM and never answers initialize",
    "exit_after_init": "exits after the tools/list answer",
    "huge_line": "stdio: answers tools/call with a line of 65 MiB",
    "slow_call": "tools/call of the tool slow never answers",
    "no_list": "never answers tools/list",
    "many": "lists FAKE_MCP_TOOLS tools named t0, t1, ...",
    "sse": "http: answers requests as event streams, split at awkward places",
    "init_500": "http: answers initialize with 500 and a session id",
    "accepted_request": "http: answers tools/list with 202 and no body",
    "wrong_id": "http: answers tools/list with a reply for another id",
    "empty_body": "http: answers tools/list with an empty JSON body",
    "stale_session": "http: answers everything after initialize with 404",
}

LOG = os.environ.get("FAKE_MCP_LOG")
LOG_LOCK = threading.Lock()


def log(entry):
    if not LOG:
        return
    with LOG_LOCK, open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def reply(id_, result):
    return {"jsonrpc": "2.0", "id": id_, "result": result}


def answer(scenario, message):
    """The replies to one request or notification, as a list of messages."""
    method = message.get("method")
    id_ = message.get("id")
    if "method" not in message or id_ is None:
        return []
    if method == "initialize":
        if scenario in ("hang", "ignore_term"):
            return []
        version = {"old_version": "2024-11-05", "bad_version": "2025-01-01"}.get(scenario,
                                                                                "2025-11-25")
        return [reply(id_, {"protocolVersion": version, "capabilities": {"tools": {}},
                            "serverInfo": {"name": "fake", "version": "1.0"}})]
    if method == "tools/list":
        if scenario == "no_list":
            return []
        if scenario == "many":
            count = int(os.environ.get("FAKE_MCP_TOOLS", "0"))
            return [reply(id_, {"tools": [{"name": "t%d" % i} for i in range(count)]})]
        if scenario == "paged":
            if (message.get("params") or {}).get("cursor") == "p2":
                return [reply(id_, {"tools": [{"name": "third"}]})]
            return [reply(id_, {"tools": TOOLS, "nextCursor": "p2"})]
        if scenario == "no_tools":
            return [reply(id_, {"tools": []})]
        if scenario == "duplicate":
            return [reply(id_, {"tools": TOOLS + [TOOLS[0]]})]
        return [reply(id_, {"tools": TOOLS})]
    if method == "tools/call":
        params = message.get("params") or {}
        if params.get("name") == "slow" or scenario == "slow_call":
            return []
        arguments = params.get("arguments") or {}
        if params.get("name") == "repeat":
            text = "\u00e9" * arguments.get("n", 0)
            return [reply(id_, {"content": [{"type": "text", "text": text}],
                                "isError": arguments.get("error", False)})]
        if scenario == "huge_line":
            return [reply(id_, {"content": [{"type": "text", "text": "x" * (65 << 20)}]})]
        text = json.dumps(params.get("arguments"), separators=(",", ":"))
        return [reply(id_, {"content": [{"type": "text", "text": text}]})]
    return [{"jsonrpc": "2.0", "id": id_, "error": {"code": -32601, "message": "no " + method}}]


# ---- stdio ----

def run_stdio(scenario):
    if scenario == "ignore_term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    out = sys.stdout.buffer
    end = b"\r\n" if scenario == "banner" else b"\n"

    def write(message):
        out.write(json.dumps(message).encode() + end)
        out.flush()

    if scenario == "banner":
        out.write(b"fake MCP server starting\r\n\r\n\r\n   \n")
        out.write(b"[" * 1025 + b"]" * 1025 + b"\n")
        out.flush()
    for raw in sys.stdin.buffer:
        try:
            message = json.loads(raw)
        except ValueError:
            continue
        log(message)
        if not isinstance(message, dict):
            continue
        id_ = message.get("id")
        if scenario == "server_ping" and message.get("method") == "initialize":
            write({"jsonrpc": "2.0", "id": "abc", "method": "ping"})
            write({"jsonrpc": "2.0", "id": 9, "method": "sampling/createMessage", "params": {}})
            write({"jsonrpc": "2.0", "method": "ping"})
        if scenario == "odd_ids" and isinstance(id_, int):
            write({"jsonrpc": "2.0", "id": str(id_), "result": {"wrong": "string id"}})
            write({"jsonrpc": "2.0", "id": id_ + 0.5, "result": {"wrong": "fraction"}})
            replies = answer(scenario, message)
            for r in replies:
                r["id"] = float(id_)
                out.write(json.dumps(r).encode() + b"\n")
            out.flush()
            continue
        replies = answer(scenario, message)
        if scenario == "batch" and message.get("method") == "tools/list":
            write(replies + [42])
        else:
            for r in replies:
                write(r)
        if scenario == "exit_after_init" and message.get("method") == "tools/list":
            return
    if scenario == "ignore_term":
        while True:
            time.sleep(1)


# ---- http ----

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scenario = "plain"
    session = "sess-1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def send(self, status, body=b"", content_type="application/json", extra=None):
        self.send_response(status)
        if body or content_type:
            self.send_header("Content-Type", content_type)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_DELETE(self):
        log({"http": "DELETE", "path": self.path, "headers": dict(self.headers)})
        self.send(200, b"", "")

    def do_POST(self):
        body = self.read_body()
        message = json.loads(body)
        log({"http": "POST", "path": self.path, "headers": dict(self.headers), "body": message})
        scenario = self.scenario
        method = message.get("method")
        extra = {}
        if method == "initialize":
            extra["Mcp-Session-Id"] = self.session
            if scenario == "init_500":
                self.send(500, b"{}", extra=extra)
                return
        elif scenario == "stale_session":
            self.send(404, b"", "")
            return
        replies = answer(scenario, message)
        if "id" not in message or not replies:
            if method == "tools/call" and "id" in message:
                # A call that is never answered: hold the exchange open.
                time.sleep(3600)
            self.send(202, b"", "")
            return
        if method == "tools/list" and scenario == "accepted_request":
            self.send(202, b"", "")
            return
        if method == "tools/list" and scenario == "wrong_id":
            replies[0]["id"] = 999
        if method == "tools/list" and scenario == "empty_body":
            self.send(200, b"", "application/json")
            return
        if scenario != "sse":
            self.send(200, json.dumps(replies[0]).encode(), "application/json; charset=utf-8",
                      extra)
            return
        self.send_response(200)
        self.send_header("Content-Type", "TEXT/EVENT-STREAM")
        for name, value in extra.items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        w = self.wfile
        # A priming event with empty data, a notification, then the reply split across writes
        # with CR LF ends broken between the CR and the LF, and no closing blank line.
        w.write(b"id: 1\rdata:\r\n\r\n")
        w.flush()
        w.write(b": comment\r\ndata: " + json.dumps(
            {"jsonrpc": "2.0", "method": "notifications/tools/list_changed"}).encode() + b"\r")
        w.flush()
        time.sleep(0.05)
        w.write(b"\n\r\n")
        text = json.dumps(replies[0]).encode()
        half = text.index(b", ", len(text) // 2) + 1
        w.write(b"data:   " + text[:half] + b"\r")
        w.flush()
        time.sleep(0.05)
        w.write(b"\ndata:" + text[half:] + b"   ")
        w.flush()
        self.close_connection = True


def run_http(scenario):
    Handler.scenario = scenario
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


def main():
    mode, scenario = sys.argv[1], sys.argv[2]
    if scenario not in SCENARIOS:
        sys.exit("unknown scenario " + scenario)
    if mode == "stdio":
        run_stdio(scenario)
    else:
        run_http(scenario)


if __name__ == "__main__":
    main()
