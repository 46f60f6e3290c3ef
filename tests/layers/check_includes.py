#!/usr/bin/env python3
"""Each library's includes against the DEPS it declares, and its DEPS against the layer order.

Reads the list that fendal_write_layers makes at configure time. A file of src/ belongs to the library that
compiles it, a header to the library that compiles the .cpp of its name, else to the library of its folder.
Every "area/..." include of a library's file must name a library in its DEPS (a header of its own folder
needs none), and every project library in its DEPS must lie in its own layer or one below. The generated
message headers come with fendal_messages or fendal_proto, the service code's with fendal_proto only.
Prints each finding and exits 1 if there is any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def main(manifest, src):
    layers, libraries = [], {}
    for line in open(manifest, encoding="utf-8").read().splitlines():
        fields = line.split("\t")
        if fields[0] == "layers":
            layers = fields[1].split(";")
        elif fields[0] == "library":
            name, folder, sources, deps = fields[1:5]
            folder = os.path.relpath(folder, src)
            libraries[name] = (folder, [s for s in sources.split(";") if s], set(filter(None, deps.split(";"))))

    owner = {}  # path below src/ -> library
    for name, (_, sources, _) in libraries.items():
        for s in sources:
            if s.startswith(src + os.sep):
                owner[os.path.relpath(s, src)] = name

    def folder_library(folder):
        while folder:
            in_folder = [n for n, lib in libraries.items() if lib[0] == folder]
            if in_folder:
                named = "fendal_" + folder.replace("/", "_")
                return named if named in in_folder else in_folder[0]
            folder = os.path.dirname(folder)
        return None

    def compiled_by(path):  # the library that compiles the file or the .cpp of its name
        stem, ext = os.path.splitext(path)
        return owner.get(path) or (owner.get(stem + ".cpp") if ext == ".h" else None)

    def owner_of(path):
        if path.startswith("fendal/"):
            return "fendal_proto" if path.endswith(".grpc.pb.h") else "fendal_messages"
        return compiled_by(path) or folder_library(os.path.dirname(path))

    def layer(name):
        folder = libraries[name][0] if name in libraries else ""
        area = folder.split("/")[0]
        return layers.index(area) if area in layers else -1

    files = {}  # library -> its files below src/
    for root, _, names in os.walk(src):
        for n in names:
            if n.endswith((".h", ".cpp")):
                path = os.path.relpath(os.path.join(root, n), src)
                lib = owner_of(path) if n.endswith(".h") else owner.get(path)
                if lib:
                    files.setdefault(lib, []).append(path)

    findings = []
    for name, (folder, _, deps) in sorted(libraries.items()):
        provided = deps | {name} | ({"fendal_messages"} if "fendal_proto" in deps else set())
        for path in sorted(files.get(name, [])):
            for included in INCLUDE.findall(open(os.path.join(src, path), encoding="utf-8").read()):
                lib = owner_of(included)
                own_folder = os.path.dirname(included) == folder and not compiled_by(included)
                if lib and lib not in provided and not own_folder:
                    findings.append(f"{path} includes {included} of {lib}, which {name} does not list in its DEPS")
        for dep in sorted(deps):
            if dep in libraries and layer(dep) > layer(name):
                findings.append(f"{name} depends on {dep}, a layer above it")
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
