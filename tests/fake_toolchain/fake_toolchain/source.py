"""Diagnostics read from the content of Brindle sources and manifests.

Markers are comments in code lines:
  //! error CODE message          a type error (tarn check only)
  //! warning message             a warning, code 1001 (tarn check only)
  //! parse message               a parse error 3001 (tarn check and tarnc syncheck)
  //! syncheck LEVEL CODE message a diagnostic that only tarnc syncheck reports
  //! tarnc {json}                a behaviour for tarnc (see common.run)
Braces are counted outside comments and string literals: a stray "}" or an unclosed "{" is a
parse error 3002. A manifest line that is not blank, a // comment or `key = "value"` with a
known key is error 3010. In a .bdl.md document only fenced ```brindle blocks are code.
"""

import json

MANIFEST_KEYS = {
    "tarn.mod": ("name", "source", "version", "edition"),
    "tarn.pkg": ("dep", "name"),
}


def kind_of(path):
    name = path.replace("\\", "/").rsplit("/", 1)[-1]
    if path.endswith(".bdl.md"):
        return "bdl.md"
    if path.endswith(".bdl"):
        return "bdl"
    if name in ("tarn.mod", "tarn.pkg"):
        return name
    return None


def diagnostic(level, code, line, col, message, end_col=None, context=None, only=None):
    loc = "%d:%d" % (line, col)
    if end_col is not None and end_col > col:
        loc += "-%d:%d" % (line, end_col)
    record = {"level": level, "error_code": code, "loc": loc, "message": message}
    if context is not None:
        record["context"] = context
    if only:
        record["only"] = only
    return record


def rendered(number, text, col):
    gutter = " " * len(str(number))
    return "%d | %s\n%s | %s^" % (number, text, gutter, " " * (col - 1))


def code_lines(text, kind):
    """(line number, text) of the lines that are code."""
    lines = text.split("\n")
    if kind != "bdl.md":
        return list(enumerate(lines, 1))
    result, inside = [], False
    for number, line in enumerate(lines, 1):
        stripped = line.strip()
        if stripped.startswith("```"):
            inside = not inside and stripped[3:].strip() in ("brindle", "bdl")
            continue
        if inside:
            result.append((number, line))
    return result


def marker_diagnostics(number, line):
    at = line.find("//!")
    if at < 0:
        return [], None
    col = at + 1
    words = line[at + 3 :].strip().split(" ", 1)
    word, rest = words[0], (words[1] if len(words) > 1 else "")
    end = len(line) + 1
    if word == "error":
        code, _, message = rest.partition(" ")
        return [diagnostic("error", int(code), number, col, message, end, only="check")], None
    if word == "warning":
        return [diagnostic("warning", 1001, number, col, rest, end, only="check")], None
    if word == "parse":
        context = rendered(number, line, col)
        return [diagnostic("error", 3001, number, col, rest, end, context)], None
    if word == "syncheck":
        level, code, message = (rest.split(" ", 2) + ["", ""])[:3]
        return [diagnostic(level, int(code), number, col, message, only="syncheck")], None
    if word == "tarnc":
        return [], json.loads(rest)
    return [], None


def brace_diagnostics(lines):
    found, open_braces = [], []
    for number, line in lines:
        in_string = False
        for index, char in enumerate(line):
            if in_string:
                in_string = char != '"'
            elif char == '"':
                in_string = True
            elif line.startswith("//", index):
                break
            elif char == "{":
                open_braces.append((number, index + 1))
            elif char == "}":
                if open_braces:
                    open_braces.pop()
                else:
                    found.append(diagnostic("error", 3002, number, index + 1, "unexpected `}`"))
    for number, col in open_braces[-1:]:
        found.append(diagnostic("error", 3002, number, col, "unclosed `{`"))
    return found


def manifest_diagnostics(lines, kind):
    found = []
    for number, line in lines:
        stripped = line.strip()
        if not stripped or stripped.startswith("//"):
            continue
        key, equals, value = stripped.partition("=")
        value = value.strip()
        if (
            not equals
            or key.strip() not in MANIFEST_KEYS[kind]
            or len(value) < 2
            or not value.startswith('"')
            or not value.endswith('"')
        ):
            found.append(diagnostic("error", 3010, number, 1, "malformed %s line" % kind))
    return found


def scan(text, kind):
    """Every diagnostic of one file, in line order, and the tarnc behaviour it asks for."""
    lines = code_lines(text, kind)
    found, behaviour = [], {}
    for number, line in lines:
        diagnostics, asked = marker_diagnostics(number, line)
        found.extend(diagnostics)
        if asked is not None:
            behaviour.update(asked)
    if kind in MANIFEST_KEYS:
        found.extend(manifest_diagnostics(lines, kind))
    else:
        found.extend(brace_diagnostics(lines))
    found.sort(key=lambda d: tuple(int(x) for x in d["loc"].split("-")[0].split(":")))
    return found, behaviour


def manifest_values(text, key):
    values = []
    for line in text.split("\n"):
        name, equals, value = line.strip().partition("=")
        value = value.strip()
        if equals and name.strip() == key and len(value) >= 2 and value[0] == value[-1] == '"':
            values.append(value[1:-1])
    return values
