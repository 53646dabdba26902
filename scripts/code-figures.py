#!/usr/bin/env python3
"""Figures of the code's shape: the longest functions, the largest classes, the places that
sequence the setup workflow, and the places that read result keys as string literals.

    scripts/code-figures.py [top-n]

Reads src/ (not the agent, which has its own wire types). The function lengths come from a
brace scan of the .cpp files: a body is a brace opened outside any other body (namespaces do
not count), from its signature's first line to the closing brace."""
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")


def strip(text):
    """Comments, strings and characters blanked, line breaks kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i)); i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j])); i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end - 2]) + '""'); i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c); i = j + 1
        else:
            out.append(c); i += 1
    return "".join(out)


def functions(path):
    text = strip(open(path, encoding="utf-8").read())
    depth, ns_depth, start, head, parens, inner = 0, 0, None, [], 0, 0
    found = []
    line = 1
    stmt_start = 1
    for c in text:
        if c == "\n":
            line += 1
            continue
        if depth == ns_depth and start is None:
            if inner:
                inner += {"{": 1, "}": -1}.get(c, 0)
                head.append(c)
                continue
            if c in ";}":
                head = []
                stmt_start = line + 0
                parens = 0
                if c == "}":
                    ns_depth -= 1
                    depth -= 1
                continue
            if not "".join(head).strip() and not c.isspace():
                stmt_start = line
            parens += {"(": 1, ")": -1}.get(c, 0)
            if c == "{" and (parens > 0 or "".join(head).rstrip().endswith("=")):
                # A braced initialiser in a signature or a variable: not a body.
                inner = 1
                head.append(c)
                continue
            if c == "{":
                sig = "".join(head)
                if re.search(r"\bnamespace\b", sig) or sig.strip().startswith('extern "'):
                    ns_depth += 1
                    depth += 1
                    head = []
                    continue
                start = (stmt_start, sig)
                depth += 1
                continue
            head.append(c)
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == ns_depth and start is not None:
                sig = " ".join(start[1].split())
                m = re.search(r"([~\w:]+(?:operator\S*)?)\s*\((?:[^()]|\([^()]*\))*\)[^()]*$", sig)
                if m and not re.match(r"^(class|struct|enum|union)\b", sig):
                    found.append((line - start[0] + 1, m.group(1), os.path.relpath(path, ROOT), start[0]))
                start, head, parens = None, [], 0
    return found


def sources(exts):
    for d, _, files in os.walk(SRC):
        for f in sorted(files):
            if f.endswith(exts):
                yield os.path.join(d, f)


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    funcs = [f for p in sources((".cpp",)) for f in functions(p)]
    funcs.sort(reverse=True)
    print("Longest functions (lines):")
    for n, name, path, at in funcs[:top]:
        print(f"  {n:4d}  {name}  ({path}:{at})")

    # A class's size: its header's declaration lines plus its member functions' lines.
    decl = {}
    for p in sources((".h",)):
        text = strip(open(p, encoding="utf-8").read())
        for m in re.finditer(r"^(?:class|struct)\s+(?:\w+\s+)?(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{", text, re.M):
            depth, i = 1, m.end()
            while depth and i < len(text):
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            decl[m.group(1)] = (text.count("\n", m.start(), i) + 1, os.path.relpath(p, ROOT))
    body = defaultdict(int)
    methods = defaultdict(int)
    for n, name, _, _ in funcs:
        if "::" in name:
            cls = name.split("::")[-2]
            body[cls] += n
            methods[cls] += 1
    sizes = sorted(((decl[c][0] + body[c], c, decl[c][0], body[c], methods[c], decl[c][1]) for c in decl), reverse=True)
    print("Largest classes (declaration + member function lines):")
    for total, c, d, b, k, path in sizes[:top]:
        print(f"  {total:4d}  {c}  ({d} declared, {k} functions in {b} lines; {path})")

    print("Places that sequence the setup workflow (call testNodes, deployAgents, startAgents or")
    print("discoverWorkers of the cluster operations, outside their implementations):")
    seq = re.compile(r"(?:->|\.)(testNodes|deployAgents|startAgents|discoverWorkers)\s*\(")
    places = defaultdict(set)
    for p in sources((".cpp",)):
        rel = os.path.relpath(p, ROOT)
        if "/services/" in rel and "setup_flow" not in rel:
            continue
        for m in seq.finditer(strip_keep_strings(p)):
            places[rel].add(m.group(1))
    for rel in sorted(places):
        print(f"  {rel}: {', '.join(sorted(places[rel]))}")

    keys = ("node", "test_id", "status", "error", "reason", "type", "message", "step_id", "round",
            "completed_checks", "total_checks", "details", "metrics", "node_id", "hostname")
    k = "|".join(keys)
    # .value("k"), .at("k"), ["k"] not assigned, and a reader's key argument: textAt(d, "k").
    read = re.compile(r'(?:\.value|\.at|\.contains|\.find|\.count)\(\s*"(?:%s)"|\["(?:%s)"\](?!\s*=[^=])'
                      r'|\w+\([^()"]*,\s*"(?:%s)"' % (k, k, k))
    per_file = defaultdict(int)
    for p in sources((".cpp", ".h")):
        rel = os.path.relpath(p, ROOT)
        if rel.startswith("src/session/"):
            continue  # the service reads its own request bodies
        for m in read.finditer(open(p, encoding="utf-8").read()):
            per_file[rel] += 1
    print(f"Result keys read as string literals ({', '.join(keys)}), src/ without src/session: "
          f"{sum(per_file.values())} reads in {len(per_file)} files")
    for rel, n in sorted(per_file.items(), key=lambda x: -x[1]):
        print(f"  {n:4d}  {rel}")


    # The views: colour literals outside the theme object, numbers compared with enum-valued
    # properties, and the QML types registered at run time rather than from their headers.
    qml = os.path.join(SRC, "app", "qml")
    colours, in_theme, numbered = 0, 0, 0
    for d, _, files in os.walk(qml):
        for f in files:
            if not f.endswith(".qml"):
                continue
            text = open(os.path.join(d, f), encoding="utf-8").read()
            n = len(re.findall(r'"#[0-9A-Fa-f]{6,8}"', text))
            if f == "LGTheme.qml":
                in_theme += n
            else:
                colours += n
            numbered += len(re.findall(r"(?:[Ss]tate|[Ss]tates\[\d\]|wizardStep)\s*[=!]==\s*\d|tapAction\(\d", text))
    print(f"Colour literals in the views: {colours} (in the theme object: {in_theme})")
    print(f"Enum values compared or passed as numbers in the views: {numbered}")
    registrations = sum(len(re.findall(r"\bqmlRegister\w*\s*<|\bqmlRegister\w*\s*\(", open(p, encoding="utf-8").read()))
                        for p in sources((".cpp", ".h")))
    print(f"QML type registrations at run time: {registrations}")


def strip_keep_strings(path):
    text = open(path, encoding="utf-8").read()
    return re.sub(r"//[^\n]*", "", text)


if __name__ == "__main__":
    main()
