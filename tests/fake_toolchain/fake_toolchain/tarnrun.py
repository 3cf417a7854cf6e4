"""tarnrun [--policy policy.json] ARTIFACT -- ARGS: runs a script built by the fake `tarn run
--build-only` (the artifact is a copy of its source), enforcing the policy's spawn and write
rules."""

import json
import os

from . import common, snippet


def main(argv):
    common.log_invocation(argv)
    args = argv[1:]
    policy = None
    if args[:1] == ["--policy"]:
        with open(args[1], encoding="utf-8") as handle:
            policy = json.load(handle)
        args = args[2:]
    if not args:
        os.write(2, b"tarnrun: missing artifact\n")
        return 2
    artifact = args[0]
    script_args = args[args.index("--") + 1 :] if "--" in args else []
    with open(artifact, encoding="utf-8") as handle:
        text = handle.read()
    return snippet.run(text, [artifact] + script_args, policy)
