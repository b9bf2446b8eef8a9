#!/usr/bin/env python3
"""Fails on a co_await that g++ 12 may miscompile: one inside a conditional
operator (?:) or as an operand of && or ||. There g++ 12 can destroy the
awaited result twice. A co_await must stand in a statement of its own:
`auto x = co_await f();` or `co_await f();`.

asio's awaitable operators, `co_await (a && b)`, are a single co_await of one
parenthesised operand and pass: only the operators around the co_await, in
the same bracket level and the same expression, count.

  check_co_await.py DIR...     check every C++ source under the folders
  check_co_await.py --self-test
"""
import os
import re
import sys

SOURCE_EXT = ('.cpp', '.hpp', '.h', '.cc', '.hh', '.ipp', '.tpp')
SKIP_DIRS = {'.git', 'build', 'build-asan', 'build-tsan', 'corpus'}

_ident = re.compile(r'[A-Za-z_][A-Za-z_0-9]*')
_number = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*")
_raw_prefix = re.compile(r'(?:u8|u|U|L)?R"([^()\\ \t\n]{0,16})\(')
_puncts = sorted(['::', '->*', '->', '&&', '||', '<<=', '>>=', '<=>', '==', '!=', '<=', '>=', '+=', '-=', '*=',
                  '/=', '%=', '&=', '|=', '^=', '++', '--', '<<', '>>', '...', '.*'], key=len, reverse=True)
ASSIGN = {'=', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '<<=', '>>='}
OPEN = {'(': ')', '[': ']', '{': '}'}
CLOSE = {')', ']', '}'}


def tokens(text):
    """(token, line) pairs of the text, without comments, literals' contents,
    or preprocessor lines."""
    i, n, line = 0, len(text), 1
    at_line_start = True
    while i < n:
        c = text[i]
        if c == '\n':
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in ' \t\r\f\v':
            i += 1
            continue
        if c == '#' and at_line_start:
            # A directive runs to the end of the line, continued by backslashes.
            while i < n and text[i] != '\n':
                if text[i] == '\\' and i + 1 < n and text[i + 1] == '\n':
                    line += 1
                    i += 1
                i += 1
            continue
        at_line_start = False
        if text.startswith('//', i):
            while i < n and text[i] != '\n':
                i += 1
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            line += text.count('\n', i, end)
            i = end
            continue
        m = _raw_prefix.match(text, i)
        if m:
            close = ')' + m.group(1) + '"'
            end = text.find(close, m.end())
            end = n if end < 0 else end + len(close)
            line += text.count('\n', i, end)
            yield ('"', line)
            i = end
            continue
        m = _ident.match(text, i)
        if m:
            word = m.group(0)
            if word in ('u8', 'u', 'U', 'L') and m.end() < n and text[m.end()] in '"\'':
                i = m.end()
                continue
            yield (word, line)
            i = m.end()
            continue
        m = _number.match(text, i)
        if m:
            yield ('0', line)
            i = m.end()
            continue
        if c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            yield (c, line)
            i = j + 1
            continue
        for p in _puncts:
            if text.startswith(p, i):
                yield (p, line)
                i += len(p)
                break
        else:
            yield (c, line)
            i += 1


def findings(text):
    """Lines of every co_await that is an operand of ?:, && or ||."""
    toks = list(tokens(text))
    out = []
    for k, (tok, line) in enumerate(toks):
        if tok == 'co_await' and operand_of_logic(toks, k):
            out.append(line)
    return out


def operand_of_logic(toks, k):
    """Whether the expression around toks[k] applies ?:, && or || to it.

    The expression ends at a separator of its bracket level (; , or a
    bracket) and, leftwards, at an assignment or a return: `a = co_await x`
    is no operand of what stands left of the `=`. A bracket that only groups,
    `(co_await x) && y`, is looked through."""
    lo, hi = k, k
    while True:
        depth = 0
        j = lo - 1
        while j >= 0:
            t = toks[j][0]
            if t in CLOSE:
                depth += 1
            elif t in OPEN:
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0:
                if t in (';', ',') or t in ASSIGN or t in ('co_return', 'return'):
                    break
                if t in ('?', '&&', '||'):
                    return True
                if t == ':':
                    if ternary_colon(toks, j):
                        return True
                    break
            j -= 1
        left = j
        depth = 0
        j = hi + 1
        while j < len(toks):
            t = toks[j][0]
            if t in OPEN:
                depth += 1
            elif t in CLOSE:
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0:
                if t in (';', ','):
                    break
                if t in ('?', '&&', '||') or (t == ':' and ternary_colon(toks, j)):
                    return True
            j += 1
        right = j
        if not (left >= 0 and right < len(toks) and toks[left][0] == '(' and toks[right][0] == ')'
                and grouping(toks, left)):
            return False
        lo, hi = left, right


def grouping(toks, j):
    """Whether the ( at j only groups, rather than opening a call's
    arguments or a statement's condition."""
    if j == 0:
        return True
    prev = toks[j - 1][0]
    if prev in (')', ']', '>'):
        return False
    if _ident.fullmatch(prev):
        return prev in ('return', 'co_return', 'co_await', 'co_yield', 'and', 'or', 'not', 'throw')
    return True


def ternary_colon(toks, j):
    """Whether the : at j closes a ?: in its own bracket level."""
    depth = 0
    pending = 0
    i = j - 1
    while i >= 0:
        t = toks[i][0]
        if t in CLOSE:
            depth += 1
        elif t in OPEN:
            if depth == 0:
                return False
            depth -= 1
        elif depth == 0:
            if t in (';',):
                return False
            if t == ':':
                pending += 1
            elif t == '?':
                if pending == 0:
                    return True
                pending -= 1
        i -= 1
    return False


def sources(roots):
    for root in roots:
        if os.path.isfile(root):
            yield root
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith('build'))
            for f in sorted(filenames):
                if f.endswith(SOURCE_EXT):
                    yield os.path.join(dirpath, f)


# Each case: source text and the lines that must be reported.
SELF_TEST = [
    ('auto n = rs ? co_await a() : co_await b();', [1, 1]),
    ('auto n = rs\n  ? co_await a()\n  : b;', [2]),
    ('auto n = rs ? a : co_await b();', [1]),
    ('auto n = co_await a() ? x : y;', [1]),
    ('if (ready && co_await a()) go();', [1]),
    ('while (co_await a() || done) go();', [1]),
    ('co_return ok && co_await a();', [1]),
    ('bool b = (co_await a()) && c;', [1]),
    ('f(x, ready || co_await a());', [1]),
    ('use(c ? co_await a() : b, 2);', [1]),
    ('bool b = ((co_await a())) ||\n  c;', [1]),
    ('if (!ok && !(co_await a()).has_value()) go();', [1]),
    ('auto [d, a] = co_await (connect() && accept());', []),
    ('auto w = co_await (write() || sleep(1s));', []),
    ('auto&& r = co_await a();', []),
    ('if (a && b) x = co_await c();', []),
    ('for (int i = 0; i < 2 && ok; ++i) co_await sleep(1ms);', []),
    ('auto w = co_await send(tx, busy ? A : B, busy ? 0 : n);', []),
    ('auto s = ok ? "co_await a() ? b : c" : y; // co_await a() && b', []),
    ('/* x ? co_await a() : b */ auto n = co_await a();', []),
    ('auto n = flag ? f([&]() -> Task<int> { co_return co_await g(); }) : h;', []),
    ('case 1: co_await a(); break;', []),
    ('for (auto x : co_await a()) use(x);', []),
    ('auto s = R"(x ? co_await a() : b)"; int n = 1\'000;', []),
    ('#define X(a) (a ? co_await f() : g)\nint x;', []),
]


def self_test():
    failed = 0
    for text, want in SELF_TEST:
        got = findings(text)
        if got != want:
            failed += 1
            print(f'self-test: {text!r}: reported lines {got}, want {want}', file=sys.stderr)
    if failed:
        print(f'self-test: {failed} of {len(SELF_TEST)} cases failed', file=sys.stderr)
        return 1
    print(f'self-test: {len(SELF_TEST)} cases pass')
    return 0


def main(argv):
    if argv == ['--self-test']:
        return self_test()
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    count = 0
    checked = 0
    for path in sources(argv):
        checked += 1
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        for line in sorted(set(findings(text))):
            count += 1
            print(f'{path}:{line}: co_await inside ?:, && or ||; give it a statement of its own', file=sys.stderr)
    if count:
        print(f'check_co_await: {count} finding(s) in {checked} files', file=sys.stderr)
        return 1
    print(f'check_co_await: {checked} files, no co_await inside ?:, && or ||')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
