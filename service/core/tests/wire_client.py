#!/usr/bin/env python3
"""An encoder of the service protocol of its own: struct over a TCP socket.

Usage: wire_client.py PORT. Exits 0 when every answer is as expected."""
import socket
import struct
import sys

HEADER = struct.Struct("<4sBIHHI")  # magic, type, cookie, code, status, length
assert HEADER.size == 17


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def request(s, cookie, code, payload=b""):
    s.sendall(HEADER.pack(b"MRVE", 1, cookie, code, 0, len(payload)) + payload)
    while True:
        magic, mtype, mcookie, mcode, status, length = HEADER.unpack(read_exact(s, 17))
        body = read_exact(s, length)
        assert magic == b"MRVE", magic
        if mtype == 2:
            assert (mcookie, mcode) == (cookie, code), (mcookie, mcode)
            return status, body


def main():
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
    checks = [
        # (code, payload, status, payload of the answer or its length)
        (5, b"", 1, b""),                                # no key: no version
        (458, b"", 1, b""),                              # unknown code
        (0, b"", 1, b""),
        (13, b"", 0, 26),                                # drive table
        (453, struct.pack("<i", 0), 0, b""),             # n = 0
        (453, struct.pack("<i", 20) + bytes(20), 1, b""),  # not a multiple of 16
        (456, struct.pack("<I", 0), 0, b""),
        (456, b"\x01", 1, b""),                          # too short
    ]
    failures = 0
    for i, (code, payload, want_status, want) in enumerate(checks):
        status, body = request(s, 0xC0DE0000 + i, code, payload)
        ok = status == want_status and (len(body) == want if isinstance(want, int) else body == want)
        if not ok:
            print(f"code {code}: status {status}, payload {body!r}", file=sys.stderr)
            failures += 1
    s.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
