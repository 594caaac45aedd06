#!/usr/bin/env python3
"""A property-list peer independent of Halvix, for the clipboard tests.

  plist_peer.py write DIR   writes binary property lists into DIR and prints a
                            JSON manifest: {file: expected} where expected is
                            the list of files ({"name", "data" in base64}) a
                            reader must find, or "refused".
  plist_peer.py read FILE   reads a binary property list of clipboard files and
                            prints it as JSON in the same form.

Well-formed lists come from plistlib. Hostile ones are put together by hand
with `assemble`, so that each breaks exactly one rule of the format or one
bound a reader must keep.
"""
import base64
import json
import os
import plistlib
import struct
import sys


def as_json(files):
    return [{"name": f["name"], "data": base64.b64encode(f["data"]).decode()} for f in files]


def write_plist(directory, name, value):
    with open(os.path.join(directory, name), "wb") as out:
        plistlib.dump(value, out, fmt=plistlib.FMT_BINARY)


def assemble(objects, top=0, ref_size=1, offset_size=None, count=None, table_offset=None):
    """A bplist00 from raw encoded objects (each a bytes value, references
    already written with ref_size bytes). Trailer fields can be forced."""
    body = b"bplist00"
    offsets = []
    for obj in objects:
        offsets.append(len(body))
        body += obj
    if offset_size is None:
        offset_size = 1 if len(body) < 256 else 2 if len(body) < 65536 else 4
    table = len(body) if table_offset is None else table_offset
    for off in offsets:
        body += off.to_bytes(offset_size, "big")
    trailer = struct.pack(">6xBBQQQ", offset_size, ref_size,
                          len(objects) if count is None else count, top, table)
    return body + trailer


def ascii_string(text):
    raw = text.encode("ascii")
    assert len(raw) < 15
    return bytes([0x50 | len(raw)]) + raw


def data_object(raw):
    assert len(raw) < 15
    return bytes([0x40 | len(raw)]) + raw


def array(refs, ref_size=1):
    head = bytes([0xA0 | len(refs)]) if len(refs) < 15 else bytes([0xAF, 0x11]) + len(refs).to_bytes(2, "big")
    return head + b"".join(r.to_bytes(ref_size, "big") for r in refs)


def one_file_objects():
    """Objects 0..4 of a list holding one file named "a" with data "x"."""
    return [array([1]), bytes([0xD2, 2, 3, 4, 5]),
            ascii_string("name"), ascii_string("data"), ascii_string("a"), data_object(b"x")]


def write_all(directory):
    manifest = {}

    def good(name, files, value=None):
        write_plist(directory, name, [dict(f) for f in files] if value is None else value)
        manifest[name] = as_json(files)

    def hostile(name, raw):
        with open(os.path.join(directory, name), "wb") as out:
            out.write(raw)
        manifest[name] = "refused"

    good("one-file.bplist", [{"name": "notes.txt", "data": b"hello\n"}])
    good("empty-data.bplist", [{"name": "empty", "data": b""}])
    # Non-ASCII names are stored as UTF-16, one outside the basic plane as a
    # surrogate pair; equal names and equal data are stored once and shared.
    good("unicode-and-shared.bplist", [
        {"name": "Café résumé.pdf", "data": bytes(range(256))},
        {"name": "日本語 🦊.png", "data": bytes(range(256))},
        {"name": "e\u0301.txt", "data": b""},
    ])
    # Longer objects: extended lengths and wider offsets.
    good("large.bplist", [{"name": "n" * 240, "data": os.urandom(70000)},
                          {"name": "second", "data": b"\0" * 300}])
    good("sixty-five.bplist", [{"name": "f%d" % i, "data": b"%d" % i} for i in range(65)])
    # Keys a reader does not know are skipped.
    files = [{"name": "kept", "data": b"1"}]
    good("extra-keys.bplist", files,
         [{"name": "kept", "data": b"1", "comment": "ignored", "tags": ["x"]}])

    def refused_plist(name, value):
        write_plist(directory, name, value)
        manifest[name] = "refused"

    refused_plist("top-dictionary.bplist", {"name": "a", "data": b"x"})
    refused_plist("name-not-string.bplist", [{"name": b"a", "data": b"x"}])
    refused_plist("missing-data.bplist", [{"name": "a"}])
    refused_plist("integer.bplist", [{"name": "a", "data": b"x", "size": 1}])
    nested = []
    for _ in range(200):
        nested = [nested]
    refused_plist("deep.bplist", nested)
    refused_plist("many-entries.bplist", [{"name": "f", "data": b""}] * 5000)

    # The base of the hand-made ones below, read back by plistlib to show that
    # each of them differs from a valid list only where it means to.
    base = assemble(one_file_objects())
    assert plistlib.loads(base) == [{"name": "a", "data": b"x"}]
    with open(os.path.join(directory, "hand-made.bplist"), "wb") as out:
        out.write(base)
    manifest["hand-made.bplist"] = as_json([{"name": "a", "data": b"x"}])

    hostile("not-a-plist.bplist", b"bplist00" + b"\0" * 40)
    hostile("cycle.bplist", assemble([array([0])]))
    # Each level refers 14 times to the next: 14^8 values from 9 objects.
    levels = [array([i + 1] * 14) for i in range(8)] + [data_object(b"z")]
    hostile("fan-out.bplist", assemble(levels))
    # Counts far beyond what the bytes hold.
    hostile("huge-array-count.bplist",
            assemble([bytes([0xAF, 0x13]) + (2**62).to_bytes(8, "big") + b"\0"]))
    hostile("huge-data-length.bplist",
            assemble([bytes([0x4F, 0x13]) + (2**63 - 1).to_bytes(8, "big") + b"x"]))
    hostile("huge-object-count.bplist", assemble(one_file_objects(), count=2**60))
    hostile("reference-out-of-range.bplist", assemble([array([7])]))
    hostile("top-out-of-range.bplist", assemble(one_file_objects(), top=9))
    hostile("table-past-end.bplist", assemble(one_file_objects(), table_offset=2**40))
    hostile("nul-in-name.bplist",
            assemble([array([1]), bytes([0xD2, 2, 3, 4, 5]), ascii_string("name"),
                      ascii_string("data"), bytes([0x53]) + b"a\0b", data_object(b"x")]))
    hostile("unpaired-surrogate.bplist",
            assemble([array([1]), bytes([0xD2, 2, 3, 4, 5]), ascii_string("name"),
                      ascii_string("data"), bytes([0x61]) + b"\xd8\x00", data_object(b"x")]))
    hostile("date.bplist",
            assemble([array([1]), bytes([0x33]) + struct.pack(">d", 1.0)]))
    json.dump(manifest, sys.stdout)


def read(path):
    with open(path, "rb") as source:
        value = plistlib.load(source, fmt=plistlib.FMT_BINARY)
    json.dump(as_json(value), sys.stdout)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        write_all(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        sys.exit(__doc__)
