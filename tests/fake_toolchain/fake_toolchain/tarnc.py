"""tarnc syncheck -error-format json FILE: one JSON line per lex or parse diagnostic."""

import json
import os

from . import common, source


def main(argv):
    common.log_invocation(argv)
    args = argv[1:]
    if len(args) != 4 or args[:3] != ["syncheck", "-error-format", "json"]:
        os.write(2, ("tarnc: unsupported command: %s\n" % " ".join(args)).encode())
        return 2
    path = args[3]
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
    except OSError as error:
        os.write(2, ("tarnc: %s\n" % error).encode())
        return 2
    kind = source.kind_of(path)
    found, behaviour = source.scan(text, kind) if kind else ([], {})

    def produce():
        lines, errors = [], 0
        for record in found:
            if record.pop("only", None) == "check":
                continue
            record["file"] = path
            errors += record["level"] == "error"
            lines.append(json.dumps(record))
        lines.append(json.dumps({"summary": {"errors": errors}}))
        return "\n".join(lines) + "\n", 1 if errors else 0

    return common.run(behaviour, produce)
