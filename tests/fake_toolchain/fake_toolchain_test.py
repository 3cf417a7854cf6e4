"""Self-test of the fake toolchain: the documents and lines it prints for a few projects."""

import contextlib
import json
import os
import subprocess
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, HTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
TARN = os.path.join(HERE, "bin", "tarn")
TARNC = os.path.join(HERE, "bin", "tarnc")
TARNRUN = os.path.join(HERE, "bin", "tarnrun")


@contextlib.contextmanager
def endpoint(handler):
    """A loopback HTTP server with `handler` for the duration; yields the call URL."""
    server = HTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/call" % server.server_port
    finally:
        server.shutdown()
        thread.join()
        server.server_close()


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def run(program, args, cwd, env=None):
    return subprocess.run([program] + args, cwd=cwd, capture_output=True, env=env, timeout=30)


class FakeToolchainTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self.dir.name)
        write(self.root, "tarn.mod", 'name = "demo"\nsource = "src"\n')
        write(self.root, "src/core/tarn.pkg", "")
        write(self.root, "src/app/tarn.pkg", 'dep = "core"\ndep = "hub:std"\n')
        write(self.root, "src/core/a.bdl", "fn a() {\n}\n")
        write(self.root, "src/app/b.bdl", "fn b() {\n  //! warning unused\n}\n")

    def tearDown(self):
        self.dir.cleanup()

    def check(self, *extra):
        result = run(TARN, ["check", "--json", "--diagnostic-limit", "1000"] + list(extra), self.root)
        return result.returncode, json.loads(result.stdout)

    def test_clean_check_reports_warnings(self):
        code, document = self.check()
        self.assertEqual(code, 0)
        self.assertEqual(document["status"], "success")
        self.assertEqual(document["summary"]["diagnostic_warnings"], 1)
        self.assertEqual(document["diagnostics"][0]["path"], "src/app/b.bdl")

    def test_dependents_of_a_failing_package_are_skipped(self):
        write(self.root, "src/core/a.bdl", "x //! error 12 bad\n")
        code, document = self.check()
        self.assertEqual(code, 1)
        self.assertEqual(document["summary"]["diagnostic_errors"], 1)
        self.assertEqual(document["summary"]["diagnostic_warnings"], 0)
        self.assertEqual(document["summary"]["packages_skipped"], 1)

    def test_diagnostic_limit_hides_the_rest(self):
        write(self.root, "src/app/b.bdl", "//! error 1 a\n//! error 2 b\n//! warning c\n")
        result = run(TARN, ["check", "--json", "--diagnostic-limit", "1"], self.root)
        document = json.loads(result.stdout)
        self.assertEqual(len(document["diagnostics"]), 1)
        self.assertEqual(document["summary"]["hidden_diagnostic_errors"], 1)
        self.assertEqual(document["summary"]["hidden_diagnostic_warnings"], 1)

    def test_tree_lists_packages_with_the_module_path(self):
        result = run(TARN, ["tree", "--package", "--json"], self.root)
        document = json.loads(result.stdout)
        self.assertEqual([n.get("rel") for n in document["nodes"]], ["app", "core", None])
        self.assertEqual(document["nodes"][0]["source"], {"kind": "local", "path": self.root})
        self.assertEqual(document["nodes"][2]["source"], {"kind": "hub"})
        self.assertEqual(document["edges"], [{"from": 0, "to": 1}, {"from": 0, "to": 2}])

    def test_syncheck_reads_markers_braces_and_fences(self):
        write(self.root, "doc.bdl.md", "text {\n```brindle\nfn x() {\n```\n//! parse outside\n")
        result = run(TARNC, ["syncheck", "-error-format", "json", "doc.bdl.md"], self.root)
        lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual(result.returncode, 1)
        self.assertEqual([(l.get("error_code"), l.get("loc")) for l in lines[:-1]], [(3002, "3:8")])

    def test_manifest_lines(self):
        write(self.root, "x/tarn.pkg", 'dep = "core"\n# comment\n')
        result = run(TARNC, ["syncheck", "-error-format", "json", "tarn.pkg"], os.path.join(self.root, "x"))
        first = json.loads(result.stdout.decode().splitlines()[0])
        self.assertEqual((first["error_code"], first["loc"]), (3010, "2:1"))

    def test_behaviours_and_log(self):
        log = os.path.join(self.root, "log.jsonl")
        write(self.root, ".fake_toolchain.json", json.dumps({"check": {"output_hex": "efbbbfff", "exit": 7}}))
        env = dict(os.environ, FAKE_TOOLCHAIN_LOG=log, KIMI="k")
        result = run(TARN, ["check", "--json"], self.root, env)
        self.assertEqual((result.returncode, result.stdout), (7, b"\xef\xbb\xbf\xff"))
        with open(log, encoding="utf-8") as handle:
            record = json.loads(handle.readline())
        self.assertEqual(record, {"argv": ["tarn", "check", "--json"], "cwd": self.root, "provider_keys": ["KIMI"]})


    def build_script(self, text):
        write(self.root, "b/snippet.bdlx", text)
        build = os.path.join(self.root, "b")
        result = run(TARN, ["run", "-q", build + "/snippet.bdlx", "--build-only", "--target-dir", build + "/_build"], self.root)
        return result, build + "/_build/wasm/debug/build/single/single.wasm"

    def test_script_build_and_plain_run(self):
        result, artifact = self.build_script('fn main {\n  println("hi")\n  println(42)\n}\n')
        self.assertEqual(result.returncode, 0)
        self.assertTrue(os.path.exists(artifact))
        ran = run(TARNRUN, [artifact, "--", "a b"], self.root)
        self.assertEqual(ran.stdout, b"hi\n42\n")
        one = run(TARN, ["run", "-q", self.root + "/b/snippet.bdlx", "--target", "js", "--", "x"], self.root)
        self.assertEqual(one.stdout, b"hi\n42\n")

    def test_script_build_directives(self):
        result, artifact = self.build_script("//@ build-warn unused\n//@ build-report /x.wasm\n//@ build-no-artifact\n")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b'{"artifacts_path": ["/x.wasm"]}\n')
        self.assertEqual(result.stderr, b"warning: unused\n")
        self.assertFalse(os.path.exists(artifact))
        failed, _ = self.build_script("//@ build-fail bad token\n")
        self.assertEqual((failed.returncode, failed.stderr), (1, b"error: bad token\n"))

    def test_script_policy(self):
        allowed = os.path.join(self.root, "tmp")
        os.makedirs(allowed)
        policy = os.path.join(self.root, "policy.json")
        write(self.root, "policy.json", json.dumps({
            "env": {"from_host": "*", "set": {"TMPDIR": allowed}},
            "fs": {"read": "*", "write": [allowed]},
            "process": {"allow": [{"program": "true"}, {"program": "git", "args_prefix": ["status"]}]}}))
        _, artifact = self.build_script(
            "//@ env TMPDIR\n//@ args\n//@ spawn [\"true\"]\n//@ write %s/ok yes\n//@ write %s2/no x\n//@ print unreached\n"
            % (allowed, allowed))
        ran = run(TARNRUN, ["--policy", policy, artifact, "--", "p"], self.root)
        self.assertEqual(ran.returncode, 1)
        self.assertEqual(ran.stdout.decode(), "TMPDIR=%s\n[\"%s\", \"p\"]\nspawn exit=0\n" % (allowed, artifact))
        self.assertEqual(ran.stderr.decode(), "Sandbox policy blocked write: %s2/no\n" % allowed)
        self.assertTrue(os.path.exists(os.path.join(allowed, "ok")))
        _, artifact = self.build_script('//@ spawn ["git", "config", "x"]\n')
        ran = run(TARNRUN, ["--policy", policy, artifact], self.root)
        self.assertEqual((ran.returncode, ran.stderr), (1, b"Sandbox policy blocked spawn: git\n"))

    def test_script_tool_call(self):
        seen = []

        class Endpoint(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                seen.append((self.path, self.headers["Authorization"], json.loads(body)))
                reply = b'{"version": 1, "content": "ok", "is_error": false}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        with endpoint(Endpoint) as url:
            entry = {"version": 1, "url": url, "token": "t0k"}
            policy = os.path.join(self.root, "policy.json")
            write(self.root, "policy.json", json.dumps({"env": {"set": {"HALYARD_PTC": json.dumps(entry)}}}))
            _, artifact = self.build_script('//@ tool noop {"x": 1}\n//@ tool again\n')
            ran = run(TARNRUN, ["--policy", policy, artifact], self.root)
        self.assertEqual(ran.stdout, b'{"version":1,"content":"ok","is_error":false}\n' * 2)
        self.assertEqual(seen, [
            ("/call", "Bearer t0k", {"version": 1, "name": "noop", "arguments": {"x": 1}}),
            ("/call", "Bearer t0k", {"version": 1, "name": "again", "arguments": {}})])
        unavailable = {"HALYARD_PTC": json.dumps({"version": 1, "available": False})}
        ran = run(TARNRUN, [artifact], self.root, dict(os.environ, **unavailable))
        self.assertEqual(ran.stdout, b"ptc: unavailable\nptc: unavailable\n")

    def test_script_async_tool_call_and_wait_file(self):
        marker = os.path.join(self.root, "received")

        class Endpoint(BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                write(os.path.dirname(marker), os.path.basename(marker), "")
                # No reply: the script goes on without one.

            def log_message(self, *args):
                pass

        with endpoint(Endpoint) as url:
            entry = {"version": 1, "url": url, "token": "t"}
            policy = os.path.join(self.root, "policy.json")
            write(self.root, "policy.json", json.dumps({"env": {"set": {"HALYARD_PTC": json.dumps(entry)}}}))
            _, artifact = self.build_script(
                "//@ tool-async slow\n//@ wait-file %s\n//@ print done\n" % marker)
            ran = run(TARNRUN, ["--policy", policy, artifact], self.root)
        self.assertEqual((ran.returncode, ran.stdout), (0, b"done\n"))


if __name__ == "__main__":
    unittest.main()
