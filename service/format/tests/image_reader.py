#!/usr/bin/env python3
"""Outside reader of a safe-box image made with cipher set 1 (AES-256).

Written from the record layouts alone: PBKDF2-HMAC-SHA1 from hashlib, AES
from the openssl command (ECB over whole buffers; chaining and whitening are
done here), CRC-32 from zlib. Decodes the volume header and the key block,
decrypts the file system's boot area, FATs and root directory, and writes
them as a plain, sparse file-system image for fsck.fat and mtools.

usage: image_reader.py IMAGE KEY_TEXT PLAIN_OUT
Prints key=value lines; exits 1 on any inconsistency.
"""
import hashlib
import struct
import subprocess
import sys
import zlib

SECTOR = 512
FS_START = 3  # header, key block, one zero sector


def fail(why):
    print("error=" + why)
    sys.exit(1)


def xor(a, b):
    n = len(a)
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(n, "little")


def aes_ecb_decrypt(key, data):
    r = subprocess.run(["openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", key.hex()],
                       input=data, capture_output=True, check=False)
    if r.returncode != 0 or len(r.stdout) != len(data):
        fail("openssl: " + r.stderr.decode(errors="replace"))
    return r.stdout


def whitening_pattern(w0, w1, length):
    return struct.pack("<4I", w0, w1, w0, w1) * (length // 16)


def cbc_decrypt(key, buffers):
    """buffers: list of (ciphertext, iv, w0, w1); one openssl run for all."""
    plain_in = [xor(ct, whitening_pattern(w0, w1, len(ct))) for ct, iv, w0, w1 in buffers]
    decrypted = aes_ecb_decrypt(key, b"".join(plain_in))
    out, pos = [], 0
    for (ct, iv, _, _), c in zip(buffers, plain_in):
        d = decrypted[pos:pos + len(c)]
        pos += len(c)
        out.append(xor(d, iv + c[:-16]))
    return out


def crc_word(x):
    return zlib.crc32(struct.pack("<I", x))


def sector_iv(seed, number):
    s = struct.unpack("<8I", seed)
    lo, hi = number & 0xFFFFFFFF, number >> 32
    t = [s[i] ^ (lo if i % 2 == 0 else hi) for i in range(8)]
    iv = struct.pack("<4I", *t[:4])
    return iv, crc_word(t[4]) ^ crc_word(t[7]), crc_word(t[5]) ^ crc_word(t[6])


def main():
    image, key_text, plain_path = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
    with open(image, "rb") as f:
        s0 = f.read(SECTOR)
        s1 = f.read(SECTOR)
        s2 = f.read(SECTOR)
        f.seek(0, 2)
        image_bytes = f.tell()
    if len(s2) != SECTOR:
        fail("short image")
    report = {"image_sectors": image_bytes // SECTOR}

    # Volume header: PBKDF2 -> header seed (0..31) and AES key (32..63).
    if s0[:64] != bytes(64):
        fail("leading block not zero")
    derived = hashlib.pbkdf2_hmac("sha1", key_text, s0[64:128], 2000, 152)
    hseed, hkey = derived[:32], derived[32:64]
    w0, w1 = struct.unpack("<2I", hseed[8:16])
    (h,) = cbc_decrypt(hkey, [(s0[128:512], hseed[:16], w0, w1)])
    h = bytes(128) + h
    if h[128:132] != b"TRUE":
        fail("header magic")
    version, required, crc = struct.unpack(">HHI", h[132:140])
    created, header_created, hidden = struct.unpack(">QQQ", h[140:164])
    key_area = h[256:512]
    if zlib.crc32(key_area) != crc:
        fail("key-area crc")
    report.update(header_version=version, required_version=hex(required), hidden_size=hidden,
                  creation_time=created)
    dseed, dkey = key_area[:32], key_area[32:64]

    # Key block.
    if s1[:32] != bytes(32) or s1[32:40] != b"VROMBZQV":
        fail("key block magic")
    kb_version, kb_flag, n = struct.unpack("<3I", s1[40:52])
    if n > 460 or s1[52 + n:] != bytes(460 - n):
        fail("key block length")
    report.update(key_version=kb_version, key_flag=kb_flag, key_length=n, wrapped=s1[52:52 + n].hex())
    if s2 != bytes(SECTOR):
        fail("sector 2 not zero")

    def read_sectors(first, count):
        with open(image, "rb") as f:
            f.seek(first * SECTOR)
            data = f.read(count * SECTOR)
        jobs = []
        for i in range(count):
            iv, a, b = sector_iv(dseed, first + i)
            jobs.append((data[i * SECTOR:(i + 1) * SECTOR], iv, a, b))
        return cbc_decrypt(dkey, jobs)

    (boot,) = read_sectors(FS_START, 1)
    if boot[510:512] != b"\x55\xaa":
        fail("boot signature")
    bps, spc, reserved, fats, root_entries, total16, media, spf16 = struct.unpack("<HBHBHHBH", boot[11:24])
    total32 = struct.unpack("<I", boot[32:36])[0]
    fat32 = spf16 == 0
    spf = struct.unpack("<I", boot[36:40])[0] if fat32 else spf16
    ext = 64 if fat32 else 36
    serial = struct.unpack("<I", boot[ext + 3:ext + 7])[0]
    fstype = boot[ext + 18:ext + 26].decode("ascii").strip()
    total = total16 or total32
    root_sectors = spc if fat32 else root_entries * 32 // SECTOR
    meta = reserved + fats * spf + root_sectors
    if bps != SECTOR or FS_START + total != report["image_sectors"]:
        fail("geometry: %d bytes per sector, %d sectors in an image of %d" % (bps, total, report["image_sectors"]))
    report.update(fs_type=fstype, sectors_per_cluster=spc, reserved=reserved, fats=fats, sectors_per_fat=spf,
                  root_entries=root_entries, total=total, serial=serial, media=hex(media),
                  label=boot[ext + 7:ext + 18].decode("ascii"))

    with open(plain_path, "wb") as out:
        step = 4096
        for first in range(0, meta, step):
            count = min(step, meta - first)
            out.seek(first * SECTOR)
            out.write(b"".join(read_sectors(FS_START + first, count)))
        out.truncate(total * SECTOR)
    for k, v in report.items():
        print("%s=%s" % (k, v))


main()
