"""tarn check [--json] [--diagnostic-limit N] and tarn tree --package --json."""

import json
import os

from . import common, project, snippet, source


def file_diagnostics(path):
    try:
        text = project.read(path)
    except OSError:
        return []
    found, _ = source.scan(text, source.kind_of(path))
    result = []
    for record in found:
        if record.pop("only", None) == "syncheck":
            continue
        record.pop("context", None)
        record["path"] = os.path.normpath(path)
        result.append(record)
    return result


def run_check(modules):
    """Every diagnostic in check order, the info messages, and the package counts."""
    diagnostics, messages = [], []
    failed, checked, skipped = set(), 0, 0
    broken_modules = set()
    for module in modules:
        found = file_diagnostics(module.manifest_path)
        diagnostics.extend(found)
        if any(d["level"] == "error" for d in found):
            broken_modules.add(id(module))
    for package in project.dependency_order(modules):
        blocked = id(package.module) in broken_modules or any(
            isinstance(dep, project.Package) and id(dep) in failed for dep in package.deps)
        if blocked:
            failed.add(id(package))
            skipped += 1
            messages.append({"level": "info", "message": "skipped %s: a dependency failed" % package.name})
            continue
        checked += 1
        found = []
        for record in package.manifest_diagnostics:
            found.append(dict(record, path=os.path.join(package.directory, "tarn.pkg")))
        for path in package.files():
            found.extend(file_diagnostics(path))
        if any(d["level"] == "error" for d in found):
            failed.add(id(package))
        diagnostics.extend(found)
        messages.append({"level": "info", "message": "checked %s" % package.name})
    return diagnostics, messages, checked, skipped


def limit_of(args):
    if "--diagnostic-limit" in args:
        return int(args[args.index("--diagnostic-limit") + 1])
    return None


def check_document(args, behaviour):
    limit = limit_of(args)
    try:
        modules = project.discover()
        diagnostics, messages, checked, skipped = run_check(modules)
    except project.NoProject as error:
        diagnostics, messages, checked, skipped = [], [{"level": "error", "message": str(error)}], 0, 0
    if "prebuild_failure" in behaviour:
        failures = behaviour["prebuild_failure"]
        failures = failures if isinstance(failures, list) else [failures]
        diagnostics, checked, skipped = [], 0, 0
        messages = [{"level": "error", "message": m} for m in failures]
    listed = diagnostics if limit is None else diagnostics[:limit]
    hidden = diagnostics[len(listed):]
    errors = sum(1 for d in diagnostics if d["level"] == "error")
    warnings = sum(1 for d in diagnostics if d["level"] == "warning")
    failed = errors > 0 or any(m["level"] == "error" for m in messages)
    return {
        "status": "failure" if failed else "success",
        "diagnostics": listed,
        "messages": messages,
        "summary": {
            "diagnostic_errors": errors,
            "diagnostic_warnings": warnings,
            "hidden_diagnostic_errors": sum(1 for d in hidden if d["level"] == "error"),
            "hidden_diagnostic_warnings": sum(1 for d in hidden if d["level"] == "warning"),
            "packages_checked": checked,
            "packages_skipped": skipped,
        },
    }


def check(args):
    json_output = "--json" in args
    behaviour = common.control("check" if json_output else "summary")

    def produce():
        document = check_document(args, behaviour)
        code = 0 if document["status"] == "success" else 1
        if json_output:
            return json.dumps(document, indent=1) + "\n", code
        lines = []
        for d in document["diagnostics"]:
            lines.append("%s[E%04d]: %s:%s: %s" % (d["level"], d["error_code"], d["path"], d["loc"], d["message"]))
        for m in document["messages"]:
            if m["level"] == "error":
                lines.append("error: %s" % m["message"])
        summary = document["summary"]
        lines.append("%d error(s), %d warning(s)" % (summary["diagnostic_errors"], summary["diagnostic_warnings"]))
        return "\n".join(lines) + "\n", code

    return common.run(behaviour, produce)


def tree_document():
    try:
        modules = project.discover()
    except project.NoProject as error:
        return {"status": "failure", "message": str(error), "nodes": [], "edges": []}
    nodes, index = [], {}
    for module in modules:
        path = os.path.normpath(os.path.join(os.getcwd(), module.directory))
        for package in module.packages:
            index[id(package)] = len(nodes)
            nodes.append({"name": package.name, "rel": package.rel, "source": {"kind": "local", "path": path}})
    edges = []
    for module in modules:
        for package in module.packages:
            for dep in package.deps:
                if isinstance(dep, project.Package):
                    target = index[id(dep)]
                else:
                    if dep not in index:
                        index[dep] = len(nodes)
                        nodes.append({"name": dep[4:], "source": {"kind": "hub"}})
                    target = index[dep]
                edges.append({"from": index[id(package)], "to": target})
    return {"status": "success", "nodes": nodes, "edges": edges}


def tree(args):
    behaviour = common.control("tree")
    return common.run(behaviour, lambda: (json.dumps(tree_document()) + "\n", 0))


def run_script(args):
    """tarn run -q FILE --build-only --target-dir DIR [--warn-list L], or
    tarn run -q FILE --target T [...] -- ARGS (built and run at once)."""
    script = next(a for a in args if not a.startswith("-") and a.endswith(".bdlx"))
    with open(script, encoding="utf-8") as handle:
        text = handle.read()
    if "--build-only" in args:
        target_dir = args[args.index("--target-dir") + 1]
        return snippet.build(text, target_dir)
    script_args = args[args.index("--") + 1 :] if "--" in args else []
    code = snippet.build(text, os.path.join(os.path.dirname(script), "_build"))
    if code != 0:
        return code
    return snippet.run(text, [script] + script_args)


def main(argv):
    common.log_invocation(argv)
    args = argv[1:]
    if args[:1] == ["run"]:
        return run_script(args[1:])
    if args[:1] == ["check"]:
        return check(args[1:])
    if args[:3] == ["tree", "--package", "--json"]:
        return tree(args[3:])
    os.write(2, ("tarn: unsupported command: %s\n" % " ".join(args)).encode())
    return 2
