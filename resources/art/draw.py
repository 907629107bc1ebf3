#!/usr/bin/env python3
"""Draws the programs' pictures (our own artwork) into a folder.

usage: draw.py OUTDIR

Every picture is made from simple shapes at the size and with the key
colours the programs expect; magenta (255, 0, 255) marks see-through parts.
"""
import os
import struct
import sys
import zlib

MAGENTA = (255, 0, 255)


class Canvas:
    def __init__(self, w, h, fill=(255, 255, 255)):
        self.w, self.h = w, h
        self.px = [[fill for _ in range(w)] for _ in range(h)]

    def rect(self, x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(self.h, y1)):
            row = self.px[y]
            for x in range(max(0, x0), min(self.w, x1)):
                row[x] = c

    def frame(self, x0, y0, x1, y1, c):
        self.rect(x0, y0, x1, y0 + 1, c)
        self.rect(x0, y1 - 1, x1, y1, c)
        self.rect(x0, y0, x0 + 1, y1, c)
        self.rect(x1 - 1, y0, x1, y1, c)

    def disc(self, cx, cy, r, c):
        for y in range(int(cy - r), int(cy + r) + 1):
            for x in range(int(cx - r), int(cx + r) + 1):
                if 0 <= x < self.w and 0 <= y < self.h and (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    self.px[y][x] = c

    def gradient(self, top, bottom):
        for y in range(self.h):
            t = y / max(1, self.h - 1)
            c = tuple(int(a + (b - a) * t) for a, b in zip(top, bottom))
            self.px[y] = [c] * self.w

    def bmp(self, path):
        stride = (self.w * 3 + 3) // 4 * 4
        data = bytearray()
        for row in reversed(self.px):
            line = bytearray()
            for r, g, b in row:
                line += bytes((b, g, r))
            line += b"\0" * (stride - len(line))
            data += line
        info = struct.pack("<IiiHHIIiiII", 40, self.w, self.h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
        head = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(data), 0, 0, 54)
        with open(path, "wb") as f:
            f.write(head + info + data)

    def png(self, path, transparent=None):
        raw = bytearray()
        for row in self.px:
            raw.append(0)
            for c in row:
                a = 0 if transparent is not None and c == transparent else 255
                raw += bytes((c[0], c[1], c[2], a))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

        ihdr = struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))


PALETTE = [(30, 110, 200), (220, 60, 50), (40, 160, 80), (230, 170, 30), (130, 70, 180), (20, 150, 160),
           (200, 90, 140), (90, 90, 90), (0, 0, 0), (255, 255, 255)]


def restore_toolbar(size=50):
    """The restore manager's commands, one picture each on magenta: open a
    backup (a folder), restore the box (a box with an arrow into it), change
    the password (a key), manage the points (a list of dots) and exit (a
    door with an arrow out); a sixth spare badge."""
    c = Canvas(size * 6, size, MAGENTA)
    s = size / 50.0

    def R(x0, y0, x1, y1, col, i):
        c.rect(int(i * size + x0 * s), int(y0 * s), int(i * size + x1 * s), int(y1 * s), col)

    dark = (60, 60, 60)
    # 0: a yellow folder.
    R(6, 14, 22, 20, (220, 170, 40), 0)
    R(6, 18, 44, 40, (240, 200, 70), 0)
    R(6, 18, 44, 20, (200, 150, 30), 0)
    # 1: a blue box with a green arrow down into it.
    R(8, 24, 42, 44, (40, 90, 170), 1)
    R(8, 24, 42, 27, (20, 60, 130), 1)
    R(22, 4, 28, 18, (40, 160, 60), 1)
    for k in range(8):
        R(17 + k, 14 + k, 33 - k, 15 + k, (40, 160, 60), 1)
    # 2: a golden key: a ring, a shaft and two teeth.
    c.disc(2 * size + 14 * s, 25 * s, 9 * s, (200, 160, 30))
    c.disc(2 * size + 14 * s, 25 * s, 4 * s, MAGENTA)
    R(22, 23, 44, 28, (200, 160, 30), 2)
    R(36, 28, 39, 34, (200, 160, 30), 2)
    R(41, 28, 44, 32, (200, 160, 30), 2)
    # 3: a list of points: dots and lines.
    for row in range(4):
        y = 9 + row * 9
        c.disc(3 * size + 11 * s, (y + 2.5) * s, 3 * s, (200, 60, 50))
        R(18, y + 1, 42, y + 4, dark, 3)
    # 4: a brown door with a red arrow out.
    R(8, 6, 28, 44, (150, 100, 50), 4)
    R(8, 6, 28, 8, (110, 70, 30), 4)
    c.disc(4 * size + 24 * s, 26 * s, 1.8 * s, (240, 220, 120))
    R(30, 23, 42, 28, (210, 40, 40), 4)
    for k in range(6):
        R(40 + k, 19 + k, 41 + k, 32 - k, (210, 40, 40), 4)
    # 5: spare.
    c.disc(5 * size + size / 2 - 0.5, size / 2 - 0.5, size * 0.42, PALETTE[5 % len(PALETTE)])
    return c


def viewer_toolbar(size=40):
    """The viewer's commands, one picture each on magenta, in the toolbar's
    order: new archive (a page with a star), open (an open folder), new
    folder (a folder with a plus), add folder (a folder with an arrow in),
    add file (a page with an arrow in), delete (a red cross), extract (a box
    with an arrow out) and self-extractor (a program window with a box)."""
    c = Canvas(size * 8, size, MAGENTA)
    s = size / 40.0

    def R(i, x0, y0, x1, y1, col):
        c.rect(int(i * size + x0 * s), int(y0 * s), int(i * size + x1 * s), int(y1 * s), col)

    def page(i):
        R(i, 9, 4, 31, 36, (90, 90, 90))
        R(i, 10, 5, 30, 35, (255, 255, 255))
        R(i, 24, 5, 30, 11, (200, 200, 200))
        for y in (15, 20, 25):
            R(i, 13, y, 26, y + 2, (150, 170, 200))

    def folder(i, opened=False):
        R(i, 4, 9, 17, 14, (200, 150, 30))
        R(i, 4, 12, 36, 33, (220, 170, 40))
        if opened:
            for k in range(10):
                R(i, 8 + k // 2, 17 + k, 38 - k // 2, 18 + k, (245, 205, 80))
        else:
            R(i, 4, 15, 36, 33, (240, 200, 70))

    def arrow_down(i, cx, y0, y1, col):
        R(i, cx - 2, y0, cx + 2, y1 - 5, col)
        for k in range(6):
            R(i, cx - 6 + k, y1 - 6 + k, cx + 6 - k, y1 - 5 + k, col)

    def arrow_up(i, cx, y0, y1, col):
        R(i, cx - 2, y0 + 5, cx + 2, y1, col)
        for k in range(6):
            R(i, cx - k, y0 + k, cx + k + 1, y0 + k + 1, col)

    green, blue, red = (40, 150, 60), (30, 100, 200), (210, 40, 40)
    # 0: a new page with a yellow star in its corner.
    page(0)
    c.disc(0 * size + 28 * s, 10 * s, 6 * s, (240, 190, 20))
    c.disc(0 * size + 28 * s, 10 * s, 2.5 * s, (255, 240, 150))
    # 1: an open folder.
    folder(1, opened=True)
    # 2: a folder with a green plus.
    folder(2)
    R(2, 22, 16, 26, 34, green)
    R(2, 15, 23, 33, 27, green)
    # 3: a folder with a blue arrow down into it.
    folder(3)
    arrow_down(3, 20, 2, 30, blue)
    # 4: a page with a blue arrow down into it.
    page(4)
    arrow_down(4, 20, 2, 30, blue)
    # 5: a red cross.
    for d in range(24):
        R(5, 8 + d, 8 + d, 13 + d, 12 + d, red)
        R(5, 27 - d, 8 + d, 32 - d, 12 + d, red)
    # 6: a brown box with a green arrow up out of it.
    R(6, 6, 20, 34, 37, (160, 110, 50))
    R(6, 6, 20, 34, 23, (120, 80, 30))
    R(6, 18, 20, 22, 37, (200, 160, 90))
    arrow_up(6, 20, 2, 20, green)
    # 7: a program window with a small box inside.
    R(7, 4, 6, 36, 34, (60, 60, 60))
    R(7, 5, 7, 35, 12, (40, 90, 190))
    R(7, 5, 12, 35, 33, (240, 240, 240))
    R(7, 31, 8, 34, 11, (220, 60, 50))
    R(7, 12, 17, 28, 30, (160, 110, 50))
    R(7, 12, 17, 28, 19, (120, 80, 30))
    R(7, 19, 17, 21, 30, (200, 160, 90))
    return c


# Capitals of a 5 x 7 pixel face, for the few words the pictures carry.
GLYPHS = {
    "N": ("10001", "11001", "10101", "10011", "10001", "10001", "10001"),
    "I": ("111", "010", "010", "010", "010", "010", "111"),
    "M": ("10001", "11011", "10101", "10101", "10001", "10001", "10001"),
    "B": ("11110", "10001", "10001", "11110", "10001", "10001", "11110"),
    "R": ("11110", "10001", "10001", "11110", "10100", "10010", "10001"),
    "A": ("01110", "10001", "10001", "11111", "10001", "10001", "10001"),
}


def word(c, x, y, text, scale, col):
    """Writes text in the pixel face at (x, y); the x after it."""
    for ch in text:
        rows = GLYPHS[ch]
        for r, line in enumerate(rows):
            for k, bit in enumerate(line):
                if bit == "1":
                    c.rect(x + k * scale, y + r * scale, x + (k + 1) * scale, y + (r + 1) * scale, col)
        x += (len(rows[0]) + 1) * scale
    return x


def keylatch_logo():
    """The logon tool's title at the top of its face: a lock on a gold disc
    and the product's name with a rule under it, on the key colour
    RGB(34, 57, 122) that is drawn see-through."""
    c = Canvas(150, 30, (34, 57, 122))
    c.disc(14.5, 14.5, 13, (250, 200, 60))
    c.rect(9, 14, 21, 23, (40, 70, 140))
    c.frame(11, 7, 19, 15, (40, 70, 140))
    c.frame(12, 8, 18, 15, (40, 70, 140))
    c.rect(14, 17, 16, 21, (250, 200, 60))
    end = word(c, 36, 5, "NIMBRA", 2, (255, 255, 255))
    c.rect(36, 23, end - 2, 25, (250, 200, 60))
    return c


def button_frames(w, h, base, mark=True):
    """Three frames (normal, hover, pressed) of a rounded button on magenta."""
    c = Canvas(w * 3, h, MAGENTA)
    for i, k in enumerate((0, 30, -30)):
        col = tuple(max(0, min(255, v + k)) for v in base)
        x0 = i * w
        c.rect(x0 + 2, 0, x0 + w - 2, h, col)
        c.rect(x0, 2, x0 + w, h - 2, col)
        c.rect(x0 + 1, 1, x0 + w - 1, h - 1, col)
        if mark:
            c.rect(x0 + 6, h // 2 - 1, x0 + w - 6, h // 2 + 1, (255, 255, 255))
    return c


def icon(size, col, mark, background=MAGENTA):
    c = Canvas(size, size, background)
    c.disc(size / 2 - 0.5, size / 2 - 0.5, size / 2 - 1, col)
    if mark == "x":
        for d in range(4, size - 4):
            c.rect(d, d, d + 1, d + 1, (255, 255, 255))
            c.rect(size - 1 - d, d, size - d, d + 1, (255, 255, 255))
    return c


def background(w, h, top, bottom):
    c = Canvas(w, h)
    c.gradient(top, bottom)
    c.frame(0, 0, w, h, (60, 60, 60))
    return c


def owner_drawn_rects(rc):
    """The pixel rectangles (template units x 1.5) of each dialog's owner-drawn
    buttons, which the skinned dialogs draw as white text on the face."""
    import re
    rects, current = {}, None
    item = re.compile(r'CONTROL\s+"[^"]*",\s*\w+,\s*"Button",\s*([^,]*),\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)')
    with open(rc, encoding="utf-8") as f:
        for line in f:
            head = re.match(r"(\w+)\s+DIALOGEX", line)
            if head:
                current = head.group(1)
                continue
            if line.startswith("END"):
                current = None
                continue
            m = item.search(line)
            if current and m and "BS_OWNERDRAW" in m.group(1) and "NOT WS_VISIBLE" not in m.group(1):
                x, y, cx, cy = (int(v) for v in m.groups()[1:])
                rects.setdefault(current, []).append(
                    (int(x * 1.5 + 0.5), int(y * 1.5 + 0.5), int((x + cx) * 1.5 + 0.5), int((y + cy) * 1.5 + 0.5)))
    return rects


def draw_plates(face, rects, col=(40, 70, 120)):
    """Dark rounded plates under the white label texts."""
    light = tuple(min(255, v + 60) for v in col)
    for x0, y0, x1, y1 in rects:
        x0, y0, x1, y1 = x0 - 2, y0 - 2, x1 + 2, y1 + 2
        face.rect(x0 + 2, y0, x1 - 2, y1, col)
        face.rect(x0, y0 + 2, x1, y1 - 2, col)
        face.rect(x0 + 1, y0 + 1, x1 - 1, y1 - 1, col)
        face.rect(x0 + 3, y0 + 1, x1 - 3, y0 + 2, light)


def console_dialogs(out):
    """The console's properties picture, close prompt skin and menu pictures."""
    # A box on pure red, which the properties dialog draws see-through.
    box = Canvas(96, 96, (255, 0, 0))
    box.rect(16, 30, 80, 84, (200, 160, 60))
    box.frame(16, 30, 80, 84, (90, 60, 20))
    box.rect(12, 22, 84, 36, (160, 120, 30))
    box.disc(48, 58, 8, (90, 60, 20))
    box.bmp(os.path.join(out, "properties_box.bmp"))
    for i, name in enumerate(("help", "about", "eject", "mount", "unmount", "open", "hide",
                              "properties", "backup", "restore", "delete")):
        icon(13, PALETTE[i % len(PALETTE)], "x" if name in ("eject", "delete") else "",
             (255, 255, 255)).bmp(os.path.join(out, "menu_console_" + name + ".bmp"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    import draw_boxtools
    draw_boxtools.main(out)
    # Restore manager toolbar: 50 x 50 images.
    restore_toolbar(50).bmp(os.path.join(out, "toolbar_restore.bmp"))
    # Viewer toolbar: eight 40 x 40 images, one per button.
    viewer_toolbar(40).bmp(os.path.join(out, "toolbar_viewer.bmp"))
    # Viewer and self-extractor: the keyboard button and the menu-item bitmaps.
    kb = Canvas(24, 16, (236, 236, 236))
    kb.frame(1, 2, 23, 14, (90, 90, 90))
    for row, y in enumerate((4, 7, 10)):
        for x in range(3 + row, 21, 3):
            kb.rect(x, y, x + 2, y + 2, (60, 60, 60))
    kb.bmp(os.path.join(out, "keyboard_button.bmp"))
    for i, name in enumerate(("delete", "new_folder", "add_folder", "sfx", "extract", "add_file", "about", "new", "open")):
        icon(13, PALETTE[i % len(PALETTE)], "", (255, 255, 255)).bmp(os.path.join(out, "menu_" + name + ".bmp"))
    icon(32, (30, 110, 200), "x").png(os.path.join(out, "viewer.png"), MAGENTA)
    # Logon tool buttons: three frames of 80 x 26.
    button_frames(80, 26, (40, 110, 190)).bmp(os.path.join(out, "button_logon.bmp"))
    button_frames(80, 26, (120, 120, 120)).bmp(os.path.join(out, "button_cancel.bmp"))
    # Account list delete icons: normal, hover, pressed.
    for name, col in (("delete_normal", (150, 150, 150)), ("delete_hover", (220, 60, 50)), ("delete_pressed", (150, 30, 20))):
        icon(16, col, "x").png(os.path.join(out, name + ".png"), MAGENTA)
    # Skinned console dialog faces at the dialogs' pixel sizes.
    faces = {"about": (440, 361), "create_box": (525, 372), "create_progress": (450, 98), "password_set": (525, 372),
             "password_entry": (409, 192), "identity_backup": (513, 361), "first_use": (529, 372), "logon_choice": (350, 216)}
    dialogs = {"about": "IDD_ABOUT", "create_box": "IDD_CREATE_BOX", "create_progress": "IDD_CREATE_PROGRESS",
               "password_set": "IDD_PASSWORD_SET", "password_entry": "IDD_PASSWORD_INPUT",
               "identity_backup": "IDD_IDENTITY_BACKUP", "first_use": "IDD_FIRST_USE", "logon_choice": "IDD_LOGON_CHOICE"}
    plates = owner_drawn_rects(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nimbra.rc"))
    for name, (w, h) in faces.items():
        face = background(w, h, (235, 242, 250), (180, 200, 230))
        draw_plates(face, plates.get(dialogs[name], []))
        face.bmp(os.path.join(out, "face_" + name + ".bmp"))
    # The password entry asked again: a warm face with a red band.
    w, h = faces["password_entry"]
    retry = background(w, h, (252, 238, 220), (236, 190, 160))
    retry.rect(1, 1, w - 1, 7, (200, 40, 40))
    draw_plates(retry, plates.get("IDD_PASSWORD_INPUT", []), (140, 40, 30))
    retry.bmp(os.path.join(out, "face_password_entry_2.bmp"))
    console_dialogs(out)
    # Skin close button: normal, hot, pressed images of 16 x 16 side by side.
    close = Canvas(48, 16, MAGENTA)
    for i, col in enumerate(((120, 120, 120), (220, 60, 50), (150, 30, 20))):
        close.disc(i * 16 + 7.5, 7.5, 7, col)
        for d in range(4, 12):
            close.rect(i * 16 + d, d, i * 16 + d + 1, d + 1, (255, 255, 255))
            close.rect(i * 16 + 15 - d, d, i * 16 + 16 - d, d + 1, (255, 255, 255))
    close.bmp(os.path.join(out, "skin_close.bmp"))
    title = Canvas(132, 32, (0, 0, 0))
    title.rect(0, 0, 132, 32, MAGENTA)
    title.disc(16, 16, 14, (30, 110, 200))
    title.rect(36, 12, 126, 20, (30, 110, 200))
    title.png(os.path.join(out, "skin_title.png"), MAGENTA)
    # Logon tool face: background, logo at (20, 10) and footer at (0, 145)
    # on RGB(34, 57, 122), which is drawn see-through;
    # the program icon.
    background(300, 196, (40, 70, 140), (20, 40, 90)).bmp(os.path.join(out, "keylatch_face.bmp"))
    keylatch_logo().bmp(os.path.join(out, "keylatch_logo.bmp"))
    footer = Canvas(360, 51, (34, 57, 122))
    footer.rect(0, 20, 360, 22, (90, 120, 190))
    footer.bmp(os.path.join(out, "keylatch_footer.bmp"))
    # The logon tool's own button faces: an arrow (log on), a cross (exit)
    # and a question mark (online help) on each of the three frames.
    white = (255, 255, 255)
    logon = button_frames(80, 26, (40, 110, 190), mark=False)
    cancel = button_frames(80, 26, (120, 120, 120), mark=False)
    helpf = button_frames(60, 21, (60, 150, 90), mark=False)
    for i in range(3):
        x0 = i * 80
        logon.rect(x0 + 28, 12, x0 + 44, 15, white)
        for d in range(7):
            logon.rect(x0 + 44 + d, 6 + d, x0 + 45 + d, 21 - d, white)
        for d in range(-5, 6):
            cancel.rect(x0 + 40 + d, 13 + d - 1, x0 + 42 + d, 13 + d + 1, white)
            cancel.rect(x0 + 40 + d, 13 - d - 1, x0 + 42 + d, 13 - d + 1, white)
        h0 = i * 60
        helpf.frame(h0 + 25, 3, h0 + 35, 11, white)
        helpf.rect(h0 + 25, 9, h0 + 30, 11, helpf.px[1][h0 + 5])
        helpf.rect(h0 + 29, 10, h0 + 32, 14, white)
        helpf.rect(h0 + 29, 16, h0 + 32, 18, white)
    logon.bmp(os.path.join(out, "keylatch_logon.bmp"))
    cancel.bmp(os.path.join(out, "keylatch_exit.bmp"))
    helpf.bmp(os.path.join(out, "keylatch_help.bmp"))
    lock = Canvas(32, 32, MAGENTA)
    lock.disc(15.5, 15.5, 15, (30, 110, 200))
    lock.rect(10, 14, 22, 24, (250, 200, 60))
    lock.frame(12, 7, 20, 15, (250, 200, 60))
    lock.png(os.path.join(out, "keylatch.png"), MAGENTA)
    # Console main window: its face, the box list's background, the two box
    # images (normal, selected) of 100 x 100 on black, and the icons.
    background(600, 420, (40, 70, 120), (20, 40, 80)).bmp(os.path.join(out, "face_console.bmp"))
    background(571, 143, (30, 60, 110), (50, 90, 150)).bmp(os.path.join(out, "list_console.bmp"))
    boxes = Canvas(200, 100, (0, 0, 0))
    for i, col in enumerate(((200, 160, 60), (240, 200, 40))):
        boxes.rect(i * 100 + 14, 24, i * 100 + 86, 84, col)
        boxes.frame(i * 100 + 14, 24, i * 100 + 86, 84, (90, 60, 20))
        boxes.rect(i * 100 + 10, 18, i * 100 + 90, 32, tuple(max(0, v - 40) for v in col))
        boxes.disc(i * 100 + 50, 56, 8, (90, 60, 20))
        if i:
            boxes.frame(i * 100 + 4, 4, i * 100 + 96, 96, (255, 255, 0))
    boxes.bmp(os.path.join(out, "boxes_console.bmp"))
    for name, col in (("icon_console", (30, 110, 200)), ("icon_tray", (40, 160, 80)), ("icon_tray_2", (230, 170, 30))):
        icon(32, col, "").png(os.path.join(out, name + ".png"), MAGENTA)
    # Backup tool: a restorable point and a broken one.
    icon(16, (40, 160, 80), "").png(os.path.join(out, "point_ok.png"), MAGENTA)
    icon(16, (200, 50, 40), "x").png(os.path.join(out, "point_broken.png"), MAGENTA)
    # Backup tool: the program icon and the safe box of the box list.
    icon(32, (60, 130, 90), "").png(os.path.join(out, "backup.png"), MAGENTA)
    box = Canvas(16, 16, MAGENTA)
    box.rect(2, 4, 14, 14, (200, 160, 60))
    box.frame(2, 4, 14, 14, (90, 60, 20))
    box.rect(1, 2, 15, 5, (160, 120, 40))
    box.png(os.path.join(out, "box_small.png"), MAGENTA)


if __name__ == "__main__":
    main()
