#!/usr/bin/env python3
"""Lists the functions of the program's own sources whose bodies run over a number of lines.

usage: tools/function_lines.py [LIMIT] [DIR ...]
LIMIT defaults to 100 lines, DIR to the source tree. Tests (tests/ folders, *_test.cpp), fuzz
targets and build trees are left out. Prints "LINES FILE:FIRST-LAST NAME" per function over the
limit, longest first, and exits 1 when there is any.

A brace-matching scan, no compiler: comments, string and character literals (raw strings
included) and preprocessor lines are blanked first; then each '{' at namespace or class scope
whose head (the text since the previous ';', '{' or '}') reads as a function signature opens a
function body. Its lines are those between its braces. Lambdas and local classes count toward
the function they are in.
"""
import os
import re
import sys

SOURCE_ENDINGS = ('.cpp', '.cc', '.h', '.hpp')
SKIPPED_DIRS = {'.git', 'tests', 'test', 'fuzz', 'third_party', '_deps'}
CONTROL = re.compile(r'^(if|for|while|switch|do|else|try|catch|return|case|default|co_return)\b')
SCOPE = re.compile(r'(^|[\s>])(namespace|struct|class|union)\b[^()]*$|^extern\s*""$|^namespace\b')


def blank(src):
    """`src` with comments, literals and preprocessor lines turned into spaces (lines kept)."""
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith('//', i):
            j = src.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif src.startswith('/*', i):
            j = src.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', src[i:j]))
            i = j
        elif c == 'R' and src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ')' + m.group(1) + '"'
            j = src.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r'[^\n]', ' ', src[i + 2:j]))
            i = j
        elif c in '"\'':
            if c == "'" and i > 0 and src[i - 1].isalnum():  # a digit separator: 1'000
                out.append(' ')
                i += 1
                continue
            j = i + 1
            while j < n and src[j] != c and src[j] != '\n':
                j += 2 if src[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * max(0, j - i - 2) + (c if j - i >= 2 else ''))
            i = j
        else:
            out.append(c)
            i += 1
    lines = ''.join(out).split('\n')
    continued = False
    for k, line in enumerate(lines):
        if continued or line.lstrip().startswith('#'):
            continued = line.rstrip().endswith('\\')
            lines[k] = ' ' * len(line)
    return '\n'.join(lines)


def kind_of(head):
    """'scope' for a namespace or class, 'func' for a function body, else 'other'."""
    h = ' '.join(head.split())
    if SCOPE.search(h):
        return 'scope'
    if '(' in h and not CONTROL.match(h) and not h.endswith('=') and '=' not in h.split('(')[0]:
        return 'func'
    return 'other'


def long_functions(path, limit):
    src = blank(open(path, encoding='utf-8', errors='replace').read())
    found = []
    stack = []  # (kind, offset of '{', name)
    head_start = 0
    in_function = False
    for i, c in enumerate(src):
        if c == '{':
            if in_function:
                stack.append(('inner', i, None))
            else:
                head = src[head_start:i]
                kind = kind_of(head)
                name = None
                if kind == 'func':
                    in_function = True
                    m = re.search(r'([~\w:]+(?:<[^()]*>)?|operator\s*[^\s(]+)\s*\(', head)
                    name = m.group(1) if m else ' '.join(head.split())[:40]
                stack.append((kind, i, name))
            head_start = i + 1
        elif c == '}':
            if stack:
                kind, start, name = stack.pop()
                if kind == 'func':
                    in_function = False
                    first = src.count('\n', 0, start) + 1
                    last = src.count('\n', 0, i) + 1
                    body = last - first - 1
                    if body > limit:
                        found.append((body, first, last, name))
            head_start = i + 1
        elif not in_function and c == ';':
            head_start = i + 1
        elif not in_function and c == ':' and re.search(r'\b(public|private|protected)\s*$', src[head_start:i]):
            head_start = i + 1
    return found


def main():
    args = sys.argv[1:]
    limit = int(args.pop(0)) if args and args[0].isdigit() else 100
    roots = args or [os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')]
    rows = []
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS and not d.startswith('build'))
            for f in sorted(filenames):
                if not f.endswith(SOURCE_ENDINGS) or f.endswith('_test.cpp'):
                    continue
                path = os.path.join(dirpath, f)
                for body, first, last, name in long_functions(path, limit):
                    rows.append((body, os.path.relpath(path), first, last, name))
    for body, path, first, last, name in sorted(rows, key=lambda r: (-r[0], r[1], r[2])):
        print(f'{body:5d} {path}:{first}-{last} {name}')
    return 1 if rows else 0


if __name__ == '__main__':
    sys.exit(main())
