#!/usr/bin/env python3
"""A scripted stand-in for an Anthropic-compatible messages endpoint with server-side web search.

Usage: fake_search.py RECORD_FILE [CERT KEY]

Listens on 127.0.0.1 (port 0), prints the port on its first line and answers every request by
the first component of its path, the scenario:

  /results/messages      200, a text block citing two URLs and ten distinct results (two of
                         them repeated) with titles and page ages
  /server_error/messages 200, one result block whose content is an error report (quota)
  /rate_limited/messages 429, {"error": {"message": "slow down"}}
  /bad_gateway/messages  502, an HTML page of several lines
  /not_json/messages     200, plain text
  /bad_utf8/messages     200, bytes that are not UTF-8
  /echo_key/messages     401, a body that repeats the X-Api-Key header
  /hang/messages         reads the request and never answers

Each request is appended to RECORD_FILE as one JSON line {"head": [lines], "body": "..."}.
With CERT and KEY it speaks TLS. It exits when its standard input ends.
"""
import json
import socket
import ssl
import sys
import threading

RESULTS = {
    "content": [
        {"type": "server_tool_use", "id": "s1", "name": "web_search", "input": {"query": "q"}},
        {
            "type": "web_search_tool_result",
            "tool_use_id": "s1",
            "content": [
                {"type": "web_search_result", "url": "https://example.com/%d" % i,
                 "title": "Result [%d]" % i if i != 2 else "", "page_age": "2026-01-0%d" % (i % 9 + 1)}
                for i in range(1, 9)
            ] + [
                {"type": "web_search_result", "url": "https://example.com/1", "title": "again"},
                {"type": "web_search_result", "url": "https://example.com/9", "title": "nine"},
                {"type": "web_search_result", "url": "https://example.com/10", "title": "ten"},
            ],
        },
        {
            "type": "text",
            "text": "Found it.",
            "citations": [
                {"type": "web_search_result_location", "url": "https://example.com/1",
                 "cited_text": "first\ncitation", "title": "Result 1"},
                {"type": "web_search_result_location", "url": "https://example.com/1",
                 "cited_text": "second citation"},
                {"type": "web_search_result_location", "url": "https://nowhere.example/",
                 "cited_text": "unused"},
            ],
        },
    ]
}

SERVER_ERROR = {"content": [{"type": "web_search_tool_result", "tool_use_id": "s1",
                             "content": {"type": "web_search_tool_result_error",
                                         "error_code": "quota"}}]}

HTML = b"<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n" + b"x" * 300 + b"\n</body>\n</html>\n"


def respond(conn, status, reason, body, content_type="application/json"):
    head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, reason, content_type, len(body))
    conn.sendall(head.encode() + body)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    chunked = False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
        if name.strip().lower() == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    if chunked:
        return lines, read_chunked(conn, rest)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return lines, rest[:length]


def read_chunked(conn, data):
    body = b""
    while True:
        while b"\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                return body
            data += more
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        while len(data) < size + 2:
            more = conn.recv(65536)
            if not more:
                return body + data[:size]
            data += more
        if size == 0:
            return body
        body += data[:size]
        data = data[size + 2:]


def serve(conn, record, lock):
    try:
        lines, body = read_request(conn)
        if lines is None:
            return
        with lock, open(record, "a") as out:
            out.write(json.dumps({"head": lines, "body": body.decode("utf-8", "replace")}) + "\n")
        path = lines[0].split(" ")[1]
        scenario = path.strip("/").split("/")[0]
        if scenario == "results":
            respond(conn, 200, "OK", json.dumps(RESULTS).encode())
        elif scenario == "server_error":
            respond(conn, 200, "OK", json.dumps(SERVER_ERROR).encode())
        elif scenario == "rate_limited":
            respond(conn, 429, "Too Many Requests", b'{"error": {"message": "slow down"}}')
        elif scenario == "bad_gateway":
            respond(conn, 502, "Bad Gateway", HTML, "text/html")
        elif scenario == "not_json":
            respond(conn, 200, "OK", b"search is down", "text/plain")
        elif scenario == "bad_utf8":
            respond(conn, 200, "OK", b'{"content": "\xff\xfe"}')
        elif scenario == "echo_key":
            key = ""
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "x-api-key":
                    key = value.strip()
            respond(conn, 401, "Unauthorized", json.dumps({"error": "bad key " + key}).encode())
        elif scenario == "hang":
            threading.Event().wait(60)
        else:
            respond(conn, 404, "Not Found", b'{"error": "unknown scenario"}')
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    record = sys.argv[1]
    context = None
    if len(sys.argv) >= 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    lock = threading.Lock()

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            if context is not None:
                try:
                    conn.settimeout(10)
                    conn = context.wrap_socket(conn, server_side=True)
                    conn.settimeout(None)
                except (OSError, ssl.SSLError):
                    conn.close()
                    continue
            threading.Thread(target=serve, args=(conn, record, lock), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
