#!/usr/bin/env python3
"""Checks that the project's folders include one another only downward, that each folder's
code is in its own namespace, morvane::<folder> (nothing defined at global scope but main()),
and that each target links what it includes.

Every `#include "folder/..."` of a folder's C++ files is an arrow from that folder to the other;
each arrow must be one of ALLOWED below, and ALLOWED itself must have no cycle, so that no
folder ever comes to include, through others, one that includes it. tests/ and bench/ stand
beside the floors and may include any of them.

A folder with a CMakeLists.txt links, in each of its targets' target_link_libraries, exactly the
libraries of the folders its files include: PUBLIC where one of the library's headers (other
than a private `_p.h`) includes that folder, PRIVATE where only its sources (and private
headers) do. A folder's library is made of all its C++ files but its executables' sources; an
executable links the library of every folder its sources include, its own folder's too.

Usage: scripts/check-floors.py [source root, default the one this script is in]
       scripts/check-floors.py --folders   (the folders of the table and above it, "a|b|...")
Exits 1 after listing every include that draws an arrow not in the table, and every link that
its includes do not draw.
"""

import os
import pathlib
import re
import sys

# folder: the folders its files may include, besides its own.
ALLOWED = {
    "peers": set(),
    "data": set(),
    "calendar": set(),
    "vcard": set(),
    "history": {"data"},
    "newfile": {"data", "calendar"},
    "view": {"data"},
    "weekly": {"data", "view", "calendar"},
    "contacts": {"data", "view"},
    "window": {"peers", "data", "view", "weekly", "contacts", "newfile", "history"},
    "sync": {"peers", "data", "calendar", "vcard", "history"},
    "access": {"data", "newfile"},
    "tools": {"peers", "data", "calendar", "vcard", "newfile", "access", "sync", "history"},
    # The build's own helper, which makes the icon theme's PNG.
    "packaging": set(),
}
# Folders over all the floors: the tests and benchmarks of any of them.
ABOVE = {"tests", "bench"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]*)"', re.MULTILINE)

CODE = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"'
    r"|'(?:\\.|[^'\\\n])*'|^\s*#[^\n]*",
    re.DOTALL | re.MULTILINE,
)
TOKEN = re.compile(r"namespace\s+([\w:]*)\s*(=|\{)|[{};]|[^\s{};]+")


def at_global_scope(stack):
    """Whether the innermost open brace of `stack` (see namespaces()) leaves its content at global
    scope: outside any brace, or only in anonymous namespaces that are themselves there."""
    return all(entry is not None and entry[0] == "" for entry in stack)


def global_definition(statement):
    """Whether the tokens of a statement at global scope that reached `{` or `;` define something
    (a function, a class, a variable with its value) rather than only declare it. main() is
    the one definition that has to be there; a Qt macro's call (Q_LOGGING_CATEGORY) names what
    its header declared at global scope."""
    if not statement or statement[0].startswith("Q_"):
        return False
    if any(token == "main" or token.startswith("main(") for token in statement):
        return False
    return True


def namespaces(text, globals_found=None):
    """Each named namespace block of `text` as (its full name, its line, whether it holds only
    forward declarations, whether it holds anything but other namespaces); anonymous ones count
    as their parent. Into `globals_found`, if given, the line of each definition at global
    scope."""
    text = CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    found = []
    stack = []  # per open brace: None for a block of code, else [name, line, forward, content]
    statement = []
    alias = False
    for match in TOKEN.finditer(text):
        token = match.group(0)
        inside = stack[-1] if stack else None
        if alias:
            alias = token != ";"
            continue
        if match.group(1) is not None and match.group(2) == "=":
            alias = True  # a namespace alias declares nothing of its own
            continue
        if match.group(2) == "{":
            parent = next((entry[0] for entry in reversed(stack) if entry), "")
            if stack and stack[-1] is None:
                stack.append(None)
                continue
            name = match.group(1)
            full = (parent + "::" + name if parent and name else name or parent)
            line = text.count("\n", 0, match.start()) + 1
            stack.append([full, line, True, False, bool(name)])
            statement = []
            continue
        if token == "{":
            if inside:
                inside[2] = False
                inside[3] = True
            if globals_found is not None and at_global_scope(stack) \
                    and global_definition(statement):
                globals_found.append(text.count("\n", 0, match.start()) + 1)
            stack.append(None)
            statement = []
        elif token == "}":
            if stack:
                entry = stack.pop()
                if entry and entry[4]:
                    found.append(tuple(entry[:4]))
            statement = []
        elif token == ";":
            if globals_found is not None and at_global_scope(stack) and "=" in statement \
                    and global_definition(statement):
                globals_found.append(text.count("\n", 0, match.start()) + 1)
            if inside:
                if statement[:1] in (["class"], ["struct"]) and len(statement) == 2:
                    inside[3] = True
                elif statement:
                    inside[2] = False
                    inside[3] = True
            statement = []
        elif inside is not None or not stack:
            statement.append(token)
            if globals_found is not None and statement[0].startswith("Q_") \
                    and token.endswith(")") and at_global_scope(stack):
                joined = "".join(statement)
                if joined.count("(") == joined.count(")"):
                    statement = []  # a Qt macro's call ends without a semicolon
    return found


def namespace_faults(relative, folder, text):
    """The namespaces of a file of `folder` that are not morvane::<folder> or inside it: a
    block of forward declarations of another folder's classes alone may name that folder."""
    own = "morvane::" + folder
    faults = []
    at_global = []
    for name, line, forward, content in namespaces(text, at_global):
        if name == own or name.startswith(own + "::") or forward:
            continue
        if name == "morvane" and not content:
            continue
        faults.append(f"{relative}:{line}: namespace {name} in {folder}/, which is {own}")
    for line in at_global:
        faults.append(f"{relative}:{line}: a definition at global scope in {folder}/, which is "
                      f"{own}")
    return sorted(faults, key=lambda fault: int(fault.split(":")[1]))


def cycle(table):
    """One cycle of the table as a list of folders, or None."""
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for other in sorted(table.get(folder, ())):
            if state.get(other) == "open":
                return path[path.index(other):] + [other]
            if other not in state:
                found = visit(other, path + [other])
                if found:
                    return found
        state[folder] = "done"
        return None

    for folder in sorted(table):
        if folder not in state:
            found = visit(folder, [folder])
            if found:
                return found
    return None


CMAKE_CALL = re.compile(r"\b(add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)")
CMAKE_COMMENT = re.compile(r"(^|\s)#[^\n]*", re.MULTILINE)
LIBRARY_KINDS = {"STATIC", "SHARED", "OBJECT", "INTERFACE", "MODULE"}
VISIBILITY = {"PUBLIC", "PRIVATE", "INTERFACE"}


def cmake_targets(listing):
    """The targets a CMakeLists.txt makes, by name: their kind (STATIC, OBJECT..., or
    "executable"), the C++ sources it names, and the libraries it links with each one's
    visibility."""
    text = CMAKE_COMMENT.sub(lambda m: m.group(1), listing.read_text(encoding="utf-8"))
    targets = {}
    for match in CMAKE_CALL.finditer(text):
        call, words = match.group(1), match.group(2).split()
        if not words:
            continue
        name = words[0]
        if call == "target_link_libraries":
            if name not in targets:
                continue
            visibility = "PUBLIC"
            for word in words[1:]:
                if word in VISIBILITY:
                    visibility = word
                else:
                    targets[name]["links"].setdefault(word, visibility)
            continue
        if call == "add_executable":
            kind = "executable"
        else:
            kind = words[1] if len(words) > 1 and words[1] in LIBRARY_KINDS else "STATIC"
        targets[name] = {
            "kind": kind,
            "sources": [word for word in words[1:] if word.endswith((".cpp", ".h"))],
            "links": {},
        }
    return targets


def link_faults(root, files, includes):
    """The links of each floor folder's targets that do not follow their includes. `files`
    lists every C++ file under the floors; `includes` gives, for each, the folders it includes
    as (folder, line)."""
    listings = {}
    for folder in sorted(ALLOWED):
        listing = root / folder / "CMakeLists.txt"
        if listing.is_file():
            listings[folder] = (listing, cmake_targets(listing))
    library_of = {}
    for folder, (_, targets) in listings.items():
        for name, target in targets.items():
            if target["kind"] in ("STATIC", "SHARED"):
                library_of.setdefault(folder, name)
    folder_of = {name: folder for folder, name in library_of.items()}
    faults = []
    for folder, (listing, targets) in listings.items():
        where = listing.relative_to(root)
        own_files = [path for path in files if path.parts[0] == folder]
        run = {pathlib.PurePath(folder, source) for target in targets.values()
               if target["kind"] == "executable" for source in target["sources"]}
        for name, target in targets.items():
            if target["kind"] == "executable":
                members = [pathlib.PurePath(folder, source) for source in target["sources"]]
                own = None
            elif name == library_of.get(folder):
                members = [path for path in own_files if path not in run]
                own = folder
            else:
                continue
            needed = {}  # folder: [whether a public header includes it, a place that does]
            for path in members:
                public = own is not None and path.suffix == ".h" and not path.name.endswith("_p.h")
                for other, line in includes.get(path, ()):
                    if other == own or other not in library_of:
                        continue
                    need = needed.setdefault(other, [False, f"{path}:{line}"])
                    if public and not need[0]:
                        needed[other] = [True, f"{path}:{line}"]
            links = {lib: visibility for lib, visibility in target["links"].items()
                     if lib in folder_of}
            for other, (public, place) in sorted(needed.items()):
                library = library_of[other]
                visibility = links.get(library)
                if visibility is None:
                    faults.append(f"{where}: {name} includes {other}/ ({place}) but does not "
                                  f"link {library}")
                elif public and visibility == "PRIVATE":
                    faults.append(f"{where}: {name} links {library} PRIVATE, but its header "
                                  f"{place} includes {other}/")
                elif not public and own is not None and visibility != "PRIVATE":
                    faults.append(f"{where}: {name} links {library} {visibility}, but only its "
                                  f"sources include {other}/ ({place})")
            for library in sorted(links):
                if folder_of[library] not in needed:
                    faults.append(f"{where}: {name} links {library} but includes nothing of "
                                  f"{folder_of[library]}/")
    return faults


def sources(root):
    """The C++ files of every folder under the floors, build folders left out."""
    for top in sorted(root.iterdir()):
        if not top.is_dir() or top.name in ABOVE or top.name.startswith((".", "build")):
            continue
        for folder, subfolders, files in os.walk(top):
            subfolders[:] = sorted(name for name in subfolders if not name.startswith("."))
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    yield pathlib.Path(folder) / name


def main():
    if sys.argv[1:] == ["--folders"]:
        # For scripts/check-style.sh, whose header filter takes the project's folders from here.
        print("|".join(sorted(set(ALLOWED) | ABOVE)))
        return 0
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    loop = cycle(ALLOWED)
    if loop:
        print("check-floors: the table of allowed includes has a cycle: " + " -> ".join(loop))
        return 1
    known = set(ALLOWED) | ABOVE
    faults = []
    files = []
    includes = {}
    for path in sources(root):
        relative = path.relative_to(root)
        files.append(relative)
        folder = relative.parts[0]
        if folder not in ALLOWED:
            faults.append(f"{relative}: the folder {folder}/ has no floor in scripts/check-floors.py")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        faults.extend(namespace_faults(relative, folder, text))
        for match in INCLUDE.finditer(text):
            other = match.group(1)
            if other not in known:
                continue
            line = text.count("\n", 0, match.start()) + 1
            includes.setdefault(relative, []).append((other, line))
            if other == folder:
                continue
            if other not in ALLOWED[folder]:
                faults.append(f"{relative}:{line}: {folder}/ may not include {other}/")
            elif match.group(2).endswith("_p.h"):
                faults.append(f"{relative}:{line}: {other}/{match.group(2)} is private to {other}/")
    faults.extend(link_faults(root, files, includes))
    for fault in faults:
        print("check-floors: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
