#!/usr/bin/env python3
"""Turns the schema package's embedded file descriptors into a FileDescriptorSet.

The package's dist/mod.js embeds every .proto as a base64 serialized
FileDescriptorProto with its `dependency` list removed; the dependencies are
passed beside it as references to the other embedded files. This restores the
lists (field 3 of FileDescriptorProto) and writes all files as one
FileDescriptorSet (field 1, repeated) for protoc --descriptor_set_in.

usage: meshtastic_descriptors.py MOD_JS OUT_SET
"""
import base64
import re
import sys


def read_varint(buf, pos):
    result = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, pos
        shift += 7


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def length_delimited(field, payload):
    return varint((field << 3) | 2) + varint(len(payload)) + payload


def file_name(desc):
    """Field 1 (name) of a FileDescriptorProto."""
    pos = 0
    while pos < len(desc):
        key, pos = read_varint(desc, pos)
        field, wire = key >> 3, key & 7
        if wire == 0:
            _, pos = read_varint(desc, pos)
        elif wire == 1:
            pos += 8
        elif wire == 5:
            pos += 4
        elif wire == 2:
            n, pos = read_varint(desc, pos)
            if field == 1:
                return desc[pos:pos + n].decode()
            pos += n
        else:
            raise ValueError("unexpected wire type %d" % wire)
    raise ValueError("descriptor without a name")


def b64decode(text):
    text = text.replace("-", "+").replace("_", "/")
    return base64.b64decode(text + "=" * (-len(text) % 4))


def main():
    src = open(sys.argv[1], encoding="utf-8").read()
    pattern = re.compile(
        r'const (file_[A-Za-z0-9_]+)\s*=\s*(?:/\*.*?\*/\s*)?fileDesc\(\s*"([^"]+)"\s*(?:,\s*\[([^\]]*)\])?\s*\)',
        re.S)
    files = {}
    order = []
    for var, b64, deps in pattern.findall(src):
        desc = b64decode(b64)
        dep_vars = [d.strip() for d in deps.split(",") if d.strip()] if deps else []
        files[var] = (desc, dep_vars)
        order.append(var)
    if not files:
        sys.exit("no embedded descriptors found in " + sys.argv[1])
    names = {var: file_name(desc) for var, (desc, _) in files.items()}
    out = bytearray()
    for var in order:
        desc, dep_vars = files[var]
        extra = b"".join(length_delimited(3, names[d].encode()) for d in dep_vars)
        out += length_delimited(1, desc + extra)
    with open(sys.argv[2], "wb") as fh:
        fh.write(out)
    for var in order:
        print(names[var])


if __name__ == "__main__":
    main()
