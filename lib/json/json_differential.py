#!/usr/bin/env python3
"""Reference side of json_differential_test: Python's own text for generated values.

Reads one value per line from standard input and writes, for each, Python's text followed by
a NUL byte, so the C++ test can compare byte for byte.

Value lines are prefix token trees, independent of the writer under test:
  n | t | f           None, True, False
  i<decimal>          an int
  d<16 hex digits>    a float given by its IEEE-754 bit pattern (big-endian)
  s<hex>              a str given as hex UTF-8 bytes (ill-formed bytes decode as U+FFFD)
  a<count> items...   a list
  o<count> (key value)...   a dict; keys are s tokens

Modes (first argument):
  dumps      json.dumps(v), NUL, json.dumps(v, indent=2), NUL
  repr       repr(v), NUL (UTF-8)
  round      lines "d<hex> <ndigits>": repr(round(v, ndigits)) or OverflowError, NUL,
             then f"{v:.{ndigits}f}" (or "-" when ndigits < 0), NUL
  printable  no input; one letter per code point 0..10FFFF: U unassigned (category Cn),
             P when chr(cp).isprintable(), N otherwise
"""
import json
import struct
import sys
import unicodedata


def parse(tokens, pos):
    token = tokens[pos]
    kind, rest = token[0], token[1:]
    pos += 1
    if kind == "n":
        return None, pos
    if kind == "t":
        return True, pos
    if kind == "f":
        return False, pos
    if kind == "i":
        return int(rest), pos
    if kind == "d":
        return struct.unpack(">d", bytes.fromhex(rest))[0], pos
    if kind == "s":
        return bytes.fromhex(rest).decode("utf-8", "replace"), pos
    if kind == "a":
        items = []
        for _ in range(int(rest)):
            item, pos = parse(tokens, pos)
            items.append(item)
        return items, pos
    if kind == "o":
        members = {}
        for _ in range(int(rest)):
            key, pos = parse(tokens, pos)
            value, pos = parse(tokens, pos)
            if key in members:
                raise SystemExit("duplicate key in generated object: %r" % key)
            members[key] = value
        return members, pos
    raise SystemExit("unknown token %r" % token)


def read_values():
    for line in sys.stdin.read().split("\n"):
        if not line:
            continue
        tokens = line.split(" ")
        value, end = parse(tokens, 0)
        if end != len(tokens):
            raise SystemExit("trailing tokens in line: %r" % line)
        yield value


def main():
    mode = sys.argv[1]
    out = sys.stdout.buffer
    if mode == "dumps":
        for value in read_values():
            out.write(json.dumps(value).encode("ascii") + b"\0")
            out.write(json.dumps(value, indent=2).encode("ascii") + b"\0")
    elif mode == "repr":
        for value in read_values():
            out.write(repr(value).encode("utf-8") + b"\0")
    elif mode == "round":
        for line in sys.stdin.read().split("\n"):
            if not line:
                continue
            bits, ndigits = line.split(" ")
            value = struct.unpack(">d", bytes.fromhex(bits[1:]))[0]
            ndigits = int(ndigits)
            try:
                rounded = repr(round(value, ndigits))
            except OverflowError:
                rounded = "OverflowError"
            formatted = f"{value:.{ndigits}f}" if ndigits >= 0 else "-"
            out.write(rounded.encode("ascii") + b"\0" + formatted.encode("ascii") + b"\0")
    elif mode == "printable":
        letters = []
        for cp in range(0x110000):
            ch = chr(cp)
            if unicodedata.category(ch) == "Cn":
                letters.append("U")
            else:
                letters.append("P" if ch.isprintable() else "N")
        out.write("".join(letters).encode("ascii"))
    else:
        raise SystemExit("unknown mode %r" % mode)


if __name__ == "__main__":
    main()
