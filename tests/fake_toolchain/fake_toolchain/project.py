"""The project in the working directory: modules (tarn.mod, or the modules a tarn.work names
with `use = "<dir>"`), their packages (directories below the module's source directory that
hold a tarn.pkg) and the packages' dependencies (`dep = "<rel>"`, or `dep = "hub:<name>"` for
a package that is not on disk)."""

import os

from . import source

SKIPPED_DIRS = ("_build", ".tarnhub")


class NoProject(Exception):
    pass


def read(path):
    with open(path, encoding="utf-8", errors="replace") as handle:
        return handle.read()


def clean_source(value):
    if value.startswith("./"):
        value = value[2:]
    value = value.rstrip("/")
    return "" if value == "." else value


class Package:
    def __init__(self, module, rel, directory):
        self.module = module
        self.rel = rel
        self.directory = directory  # relative to the working directory
        self.deps = []  # Package or external name
        self.manifest_diagnostics = []

    @property
    def name(self):
        return self.module.name + ("/" + self.rel if self.rel else "")

    def files(self):
        names = sorted(os.listdir(self.directory or "."))
        paths = [os.path.join(self.directory, "tarn.pkg")]
        paths += [os.path.join(self.directory, n) for n in names if source.kind_of(n) in ("bdl", "bdl.md")]
        return paths


class Module:
    def __init__(self, directory):
        self.directory = directory
        manifest = read(os.path.join(directory, "tarn.mod"))
        names = source.manifest_values(manifest, "name")
        self.name = names[0] if names else os.path.basename(os.path.abspath(directory))
        sources = source.manifest_values(manifest, "source")
        self.source = clean_source(sources[0]) if sources else ""
        self.manifest_path = os.path.normpath(os.path.join(directory, "tarn.mod"))
        self.packages = []


def module_dirs():
    if os.path.exists("tarn.mod"):
        return ["."]
    if os.path.exists("tarn.work"):
        return [os.path.normpath(d) for d in source.manifest_values(read("tarn.work"), "use")]
    raise NoProject("no tarn.mod or tarn.work in %s" % os.getcwd())


def discover():
    modules = []
    for directory in module_dirs():
        module = Module(directory)
        root = os.path.normpath(os.path.join(directory, module.source))
        for current, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("."))
            if "tarn.pkg" in files:
                rel = os.path.relpath(current, root)
                module.packages.append(Package(module, "" if rel == "." else rel, os.path.normpath(current)))
        modules.append(module)
    for module in modules:
        by_rel = {package.rel: package for package in module.packages}
        for package in module.packages:
            text = read(os.path.join(package.directory, "tarn.pkg"))
            for dep in source.manifest_values(text, "dep"):
                if dep.startswith("hub:"):
                    package.deps.append(dep)
                elif clean_source(dep) in by_rel:
                    package.deps.append(by_rel[clean_source(dep)])
                else:
                    package.manifest_diagnostics.append(
                        source.diagnostic("error", 3011, 1, 1, "unknown dependency %s" % dep))
    return modules


def dependency_order(modules):
    order, seen = [], set()

    def visit(package):
        if id(package) in seen:
            return
        seen.add(id(package))
        for dep in package.deps:
            if isinstance(dep, Package):
                visit(dep)
        order.append(package)

    for module in modules:
        for package in module.packages:
            visit(package)
    return order
