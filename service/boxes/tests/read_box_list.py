#!/usr/bin/env python3
"""Prints the records of a box list file, one line each:
drive image name-in-hex terminator fixed reserved1 reserved2."""
import struct
import sys

data = open(sys.argv[1], 'rb').read()
offset, size, fmt = 0, 39, '<Ii30sB'
if len(data) >= 12:
    magic, form, version, reserved = struct.unpack_from('<IIHH', data, 0)
    if magic == 0xFFFF and form == 254:
        print('header', version, reserved)
        offset, size, fmt = 12, 51, '<Ii30sBIII'
while offset + size <= len(data):
    fields = struct.unpack_from(fmt, data, offset) + (0, 0, 0)
    drive, image, name, term, fixed, r1, r2 = fields[:7]
    print(drive, image, name.hex(), term, fixed, r1, r2)
    offset += size
