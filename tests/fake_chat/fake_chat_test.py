"""Self-test of the scripted chat-completions fake, over raw loopback sockets."""

import gzip
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class FakeChat:
    def __init__(self, script):
        self.dir = tempfile.TemporaryDirectory()
        script_path = os.path.join(self.dir.name, "script.json")
        self.record_path = os.path.join(self.dir.name, "requests.jsonl")
        with open(script_path, "w") as f:
            json.dump(script, f)
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fake_chat.py"), "--script", script_path,
             "--record", self.record_path, "--control", self.dir.name, "--lifeline"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.dir.cleanup()

    def requests(self):
        with open(self.record_path) as f:
            return [json.loads(line) for line in f]

    def exchange(self, body=b'{"model":"m"}', extra=b"", read_timeout=10):
        """Sends one POST and returns everything the server sent until it closed."""
        sock = socket.create_connection(("127.0.0.1", self.port))
        sock.settimeout(read_timeout)
        sock.sendall(b"POST /chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                     + extra + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)
                     + body)
        out = b""
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                out += data
        finally:
            sock.close()
        return out


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode().split("\r\n"), body


def dechunk(body):
    out, complete = b"", False
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            complete = True
            break
        out += rest[:size]
        body = rest[size + 2:]
    return out, complete


class FakeChatTest(unittest.TestCase):
    def start(self, script):
        fake = FakeChat(script)
        self.addCleanup(fake.close)
        return fake

    def test_plain_replies_in_order_and_recorded(self):
        fake = self.start([
            {"status": 503, "body": "busy"},
            {"status": 200, "body_json": {"choices": [{"message": {"content": "hi"}}]}},
        ])
        head, body = split_response(fake.exchange())
        self.assertEqual(head[0], "HTTP/1.1 503 Service Unavailable")
        self.assertEqual(body, b"busy")
        head, body = split_response(fake.exchange(b'{"n":2}', b"X-Test: 1\r\n"))
        self.assertEqual(head[0], "HTTP/1.1 200 OK")
        self.assertEqual(json.loads(body)["choices"][0]["message"]["content"], "hi")
        head, body = split_response(fake.exchange())
        self.assertEqual(body, b"fake_chat: script exhausted")
        requests = fake.requests()
        self.assertEqual(len(requests), 3)
        self.assertEqual(requests[1]["head"][0], "POST /chat/completions HTTP/1.1")
        self.assertEqual(requests[1]["head"][1:4], ["Host: x", "Authorization: Bearer k",
                                                    "X-Test: 1"])
        self.assertEqual(requests[1]["body"], '{"n":2}')

    def test_routes_keep_their_own_order(self):
        fake = self.start({
            "replies": [{"body": "parent 1"}, {"body": "parent 2"}],
            "routes": [{"match": "child mode", "replies": [{"body": "child 1"}]}],
        })
        bodies = [split_response(fake.exchange(request))[1] for request in (
            b'{"system":"child mode"}', b'{"system":"parent"}', b'{"system":"child mode"}',
            b'{"system":"parent"}')]
        self.assertEqual(bodies, [b"child 1", b"parent 1", b"fake_chat: script exhausted",
                                  b"parent 2"])

    def test_chunked_and_gzip_bodies(self):
        fake = self.start([
            {"body": "abcdefghij", "framing": "chunked", "chunk_size": 3},
            {"body": "zipped", "gzip": True},
        ])
        head, body = split_response(fake.exchange())
        self.assertIn("Transfer-Encoding: chunked", head)
        self.assertEqual(body, b"3\r\nabc\r\n3\r\ndef\r\n3\r\nghi\r\n1\r\nj\r\n0\r\n\r\n")
        head, body = split_response(fake.exchange())
        self.assertIn("Content-Encoding: gzip", head)
        self.assertEqual(gzip.decompress(body), b"zipped")

    def test_sse_stream_with_done(self):
        fake = self.start([{"sse": [
            {"reasoning": "think"}, {"delay_ms": 20}, {"content": "he"}, {"content": "llo"},
            {"tool_calls": [{"index": 1, "function": {"arguments": "{}"}}]},
            {"usage": {"prompt_tokens": 3}},
        ]}])
        head, body = split_response(fake.exchange())
        self.assertIn("Content-Type: text/event-stream", head)
        text, complete = dechunk(body)
        self.assertTrue(complete)
        events = [e for e in text.decode().split("\n\n") if e]
        self.assertEqual(len(events), 6)
        self.assertEqual(json.loads(events[0][6:])["choices"][0]["delta"],
                         {"reasoning_content": "think"})
        self.assertEqual(json.loads(events[3][6:])["choices"][0]["delta"]["tool_calls"][0]["index"],
                         1)
        self.assertEqual(json.loads(events[4][6:])["usage"], {"prompt_tokens": 3})
        self.assertEqual(events[5], "data: [DONE]")

    def test_sse_cut_leaves_chunked_body_unterminated(self):
        fake = self.start([{"sse": [{"content": "x"}], "end": "cut"}])
        _, body = split_response(fake.exchange())
        text, complete = dechunk(body)
        self.assertFalse(complete)
        self.assertNotIn(b"[DONE]", text)

    def test_sse_raw_multiline_crlf_and_repeat(self):
        fake = self.start([{"sse": [
            {"raw": ": comment\r\n"}, {"data": "{\"a\":\n1}"},
            {"repeat": {"count": 3, "events": [{"content": "z"}]}},
        ], "eol": "\r\n", "framing": "close", "end": "eof"}])
        head, body = split_response(fake.exchange())
        self.assertIn("Connection: close", head)
        self.assertTrue(body.startswith(b": comment\r\ndata: {\"a\":\r\ndata: 1}\r\n\r\n"))
        self.assertEqual(body.count(b'"content":"z"'), 3)
        self.assertNotIn(b"[DONE]", body)

    def test_stall_holds_until_client_gives_up(self):
        fake = self.start([{"stall": True}])
        began = time.monotonic()
        with self.assertRaises(socket.timeout):
            fake.exchange(read_timeout=0.3)
        self.assertLess(time.monotonic() - began, 5)
        self.assertEqual(len(fake.requests()), 1)

    def test_cached_reply_is_sent_identically(self):
        fake = self.start({"replies": [{"sse": [{"repeat": {"count": 1000, "events": [
            {"content": "x"}]}}], "cache": True}], "repeat": True})
        first, second = fake.exchange(), fake.exchange()
        self.assertEqual(first, second)
        text, complete = dechunk(split_response(first)[1])
        self.assertTrue(complete)
        self.assertEqual(text.count(b'"content":"x"'), 1000)

    def test_captures_fill_the_reply_from_the_request(self):
        fake = self.start([
            {"captures": {"JOB": r"as job ([a-z0-9]+)", "ALL": r"n=[0-9]"},
             "body_json": {"id": "{{JOB}}", "list": ["{{ALL}}/{{JOB}}"], "n": 1}},
            {"captures": {"NONE": "absent"}, "body": "never"},
        ])
        _, body = split_response(fake.exchange(b'{"text":"moved as job k7x2, n=4"}'))
        self.assertEqual(json.loads(body), {"id": "k7x2", "list": ["n=4/k7x2"], "n": 1})
        head, body = split_response(fake.exchange())
        self.assertEqual(head[0], "HTTP/1.1 500 Internal Server Error")
        self.assertEqual(body, b"fake_chat: capture NONE found nothing")

    def test_repeat_script_cycles(self):
        fake = self.start({"replies": [{"body": "a"}, {"body": "b"}], "repeat": True})
        bodies = [split_response(fake.exchange())[1] for _ in range(3)]
        self.assertEqual(bodies, [b"a", b"b", b"a"])



class HoldTest(unittest.TestCase):
    def test_held_reply_waits_for_release(self):
        fake = FakeChat([{"hold": "one", "body": "late"}])
        try:
            import threading
            result = {}
            worker = threading.Thread(target=lambda: result.setdefault("raw", fake.exchange()))
            worker.start()
            arrived = os.path.join(fake.dir.name, "arrived.one")
            deadline = time.time() + 10
            while not os.path.exists(arrived) and time.time() < deadline:
                time.sleep(0.01)
            self.assertTrue(os.path.exists(arrived))
            time.sleep(0.05)
            self.assertNotIn("raw", result)
            open(os.path.join(fake.dir.name, "release.one"), "w").close()
            worker.join(10)
            self.assertTrue(result["raw"].endswith(b"late"))
        finally:
            fake.close()

    def test_a_held_reply_answers_the_same_request_asked_again(self):
        # The first client gives up while the reply is held and asks the same again; another
        # asks the same while the first still waits; a third asks something else.
        fake = FakeChat([{"hold": "one", "body": "held"}, {"body": "next"},
                         {"body": "after"}])
        try:
            import threading
            arrived = os.path.join(fake.dir.name, "arrived.one")
            waiting = socket.create_connection(("127.0.0.1", fake.port))
            request = (b"POST /chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                       b"Content-Length: 3\r\n\r\nask")
            waiting.sendall(request)
            deadline = time.time() + 10
            while not os.path.exists(arrived) and time.time() < deadline:
                time.sleep(0.01)
            self.assertTrue(os.path.exists(arrived))
            self.assertTrue(split_response(fake.exchange(b"ask"))[1].endswith(b"next"))
            waiting.close()
            result = {}
            again = threading.Thread(target=lambda: result.setdefault("raw", fake.exchange(b"ask")))
            again.start()
            deadline = time.time() + 10
            while len(fake.requests()) < 3 and time.time() < deadline:
                time.sleep(0.01)
            time.sleep(0.05)
            self.assertNotIn("raw", result)
            open(os.path.join(fake.dir.name, "release.one"), "w").close()
            again.join(10)
            self.assertTrue(result["raw"].endswith(b"held"))
            self.assertTrue(fake.exchange(b"other").endswith(b"after"))
        finally:
            fake.close()

    def test_a_held_reply_released_after_the_client_gave_up_answers_its_next_ask(self):
        # The client gives up (it closes its end of the connection) just before the release and
        # asks the same again a moment later: the held reply answers that, not the next one.
        fake = FakeChat([{"hold": "one", "body": "held"}, {"body": "next"}])
        try:
            arrived = os.path.join(fake.dir.name, "arrived.one")
            gave_up = socket.create_connection(("127.0.0.1", fake.port))
            gave_up.settimeout(10)
            gave_up.sendall(b"POST /chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                            b"Content-Length: 3\r\n\r\nask")
            deadline = time.time() + 10
            while not os.path.exists(arrived) and time.time() < deadline:
                time.sleep(0.01)
            self.assertTrue(os.path.exists(arrived))
            gave_up.shutdown(socket.SHUT_WR)
            open(os.path.join(fake.dir.name, "release.one"), "w").close()
            # The fake ends the connection once it has seen the release; nothing goes to it.
            unsent = b""
            while True:
                data = gave_up.recv(65536)
                if not data:
                    break
                unsent += data
            gave_up.close()
            self.assertEqual(unsent, b"")
            self.assertTrue(fake.exchange(b"ask").endswith(b"held"))
            self.assertTrue(fake.exchange(b"other").endswith(b"next"))
        finally:
            fake.close()

    def test_done_held_keeps_the_body_open_until_release(self):
        fake = FakeChat([{"sse": [{"content": "hi"}], "end": "done_held", "held_until": "tail",
                          "trickle_ms": 10}])
        try:
            sock = socket.create_connection(("127.0.0.1", fake.port))
            sock.settimeout(10)
            sock.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}")
            raw = b""
            while b": keep-alive" not in raw:
                raw += sock.recv(65536)
            _, body = split_response(raw)
            self.assertIn(b"data: [DONE]", body)
            self.assertFalse(dechunk(body)[1])
            open(os.path.join(fake.dir.name, "release.tail"), "w").close()
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                raw += data
            sock.close()
            self.assertTrue(dechunk(split_response(raw)[1])[1])
        finally:
            fake.close()


    def test_done_held_notes_the_client_closing_and_ends_after_held_ms(self):
        fake = FakeChat([
            {"sse": [{"content": "a"}], "end": "done_held", "held_until": "t", "trickle_ms": 10},
            {"sse": [{"content": "b"}], "end": "done_held", "held_until": "t", "held_ms": 50}])
        try:
            closed = os.path.join(fake.dir.name, "client_closed.t")
            sock = socket.create_connection(("127.0.0.1", fake.port))
            sock.settimeout(10)
            sock.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}")
            raw = b""
            while b"data: [DONE]" not in raw:
                raw += sock.recv(65536)
            sock.close()
            deadline = time.time() + 10
            while not os.path.exists(closed) and time.time() < deadline:
                time.sleep(0.01)
            with open(closed) as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), 1)
            self.assertGreaterEqual(int(lines[0]), 0)
            # Never released, the second body still ends once its time is up.
            self.assertTrue(dechunk(split_response(fake.exchange())[1])[1])
            with open(closed) as f:
                self.assertEqual(len(f.read().splitlines()), 1)
        finally:
            fake.close()


def conversation(*turns):
    """A request body: the user's prompt, then per turn the assistant's calls and their answers,
    each call (id, name, arguments, answer)."""
    messages = [{"role": "user", "content": "go"}]
    for calls in turns:
        messages.append({"role": "assistant", "tool_calls": [
            {"id": i, "type": "function", "function": {"name": n, "arguments": json.dumps(a)}}
            for i, n, a, _ in calls]})
        messages += [{"role": "tool", "tool_call_id": i, "content": answer}
                     for i, _, _, answer in calls]
    return json.dumps({"model": "m", "messages": messages}).encode()


def called(raw):
    """The (id, name, arguments) of the tool calls of a streamed reply."""
    calls = []
    for line in dechunk(split_response(raw)[1])[0].decode().splitlines():
        if line.startswith("data: {"):
            for choice in json.loads(line[6:])["choices"]:
                for call in choice["delta"].get("tool_calls", []):
                    calls.append((call["id"], call["function"]["name"],
                                  json.loads(call["function"]["arguments"])))
    return calls


class AwaitJobsTest(unittest.TestCase):
    """With "await_jobs", a script call that moved to the background is waited for and read before
    the script's next reply, however long it runs; without it the hand-off reaches the script as it
    is."""

    HANDOFF = ("bdlx: still running after 5s, so it moved to the background as job J-1_a "
               "(nothing was lost).")
    SCRIPT = ("c1", "bdlx", {"source": "x"}, HANDOFF)

    def test_the_job_is_waited_for_read_and_read_again_while_it_runs(self):
        fake = FakeChat({"replies": [{"sse": [{"content": "next"}]}], "await_jobs": True})
        try:
            wait = called(fake.exchange(conversation([self.SCRIPT])))
            self.assertEqual(wait, [("fake-await-wait-0", "job_wait", {"job_ids": ["J-1_a"]})])
            waited = (wait[0][0], "job_wait", wait[0][2], "ended")
            read = called(fake.exchange(conversation([self.SCRIPT], [waited])))
            self.assertEqual(read, [("fake-await-output-J-1_a-1", "job_output",
                                     {"job_id": "J-1_a"})])
            running = (read[0][0], "job_output", read[0][2], "a\n<system>job=J-1_a running</system>")
            again = called(fake.exchange(conversation([self.SCRIPT], [waited], [running])))
            self.assertEqual(again, [("fake-await-wait-2", "job_wait", {"job_ids": ["J-1_a"]})])
            ended = (read[0][0], "job_output", read[0][2], "a\nb\n<system>job=J-1_a exit=0</system>")
            self.assertIn(b"next", fake.exchange(conversation([self.SCRIPT], [waited], [ended])))
            self.assertEqual(len(fake.requests()), 4)
        finally:
            fake.close()

    def test_without_job_tools_or_when_opted_out_the_script_goes_on(self):
        fake = FakeChat({"replies": [{"sse": [{"content": "next"}]}, {"sse": [{"content": "after"}]}],
                         "await_jobs": True})
        try:
            refused = ("fake-await-wait-0", "job_wait", {"job_ids": ["J-1_a"]},
                       "error: unknown tool job_wait")
            self.assertIn(b"next", fake.exchange(conversation([self.SCRIPT], [refused])))
            plain = ("c2", "read", {"path": "a"}, "a")
            self.assertIn(b"after", fake.exchange(conversation([plain])))
        finally:
            fake.close()
        for script in ({"replies": [{"sse": [{"content": "as it is"}]}], "await_jobs": False},
                       [{"sse": [{"content": "as it is"}]}]):
            fake = FakeChat(script)
            try:
                self.assertIn(b"as it is", fake.exchange(conversation([self.SCRIPT])))
            finally:
                fake.close()


if __name__ == "__main__":
    unittest.main()
