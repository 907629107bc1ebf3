"""Pictures of the console's box tools: the delete warnings and the corner notifier.

Called by draw.py with the output folder.
"""
import os

from draw import Canvas


def warning_button(base, mark):
    """Three 60 x 23 looks side by side (normal, hot, pressed) on black."""
    c = Canvas(180, 23, (0, 0, 0))
    for i, k in enumerate((0, 35, -35)):
        col = tuple(max(0, min(255, v + k)) for v in base)
        x0 = i * 60
        c.rect(x0 + 2, 0, x0 + 58, 23, col)
        c.rect(x0, 2, x0 + 60, 21, col)
        c.rect(x0 + 1, 1, x0 + 59, 22, col)
        white = (255, 255, 255)
        if mark == "ok":  # a tick
            for d in range(6):
                c.rect(x0 + 22 + d, 11 + d, x0 + 24 + d, 13 + d, white)
            for d in range(10):
                c.rect(x0 + 28 + d, 16 - d, x0 + 30 + d, 18 - d, white)
        elif mark == "no":  # a cross
            for d in range(-5, 6):
                c.rect(x0 + 29 + d, 11 + d, x0 + 31 + d, 13 + d, white)
                c.rect(x0 + 29 + d, 11 - d, x0 + 31 + d, 13 - d, white)
        else:  # force: an exclamation mark
            c.rect(x0 + 29, 5, x0 + 32, 14, white)
            c.rect(x0 + 29, 16, x0 + 32, 19, white)
    return c


def notifier_body(w, h, tail_side):
    """The balloon body on black (black pixels are cut from the outline)."""
    c = Canvas(w, h, (0, 0, 0))
    c.rect(3, 0, w - 3, h, (236, 242, 252))
    c.rect(0, 3, w, h - 3, (236, 242, 252))
    c.frame(0, 3, w, h - 3, (90, 120, 190))
    c.rect(44, 10, w - 12, 14, (90, 120, 190))
    c.rect(44, 20, w - 40, 24, (150, 170, 210))
    return c


def tail(frames_w, frames_h, horizontal):
    """Three frames of the pointing tail, brighter each frame, on black."""
    c = Canvas(frames_w * 3, frames_h, (0, 0, 0))
    for i, col in enumerate(((40, 170, 40), (80, 210, 60), (150, 240, 90))):
        x0 = i * frames_w
        for k in range(frames_h if not horizontal else frames_w):
            if horizontal:  # points left or right: narrows along x
                half = max(1, (frames_h // 2) * (frames_w - k) // frames_w)
                c.rect(x0 + k, frames_h // 2 - half, x0 + k + 1, frames_h // 2 + half, col)
            else:  # points up or down: narrows along y
                half = max(1, (frames_w // 2) * (frames_h - k) // frames_h)
                c.rect(x0 + frames_w // 2 - half, k, x0 + frames_w // 2 + half, k + 1, col)
    return c


def main(out):
    # Delete warnings and the close prompt: face strip 278 (1 x 166, dark
    # enough for the prompt's white and yellow texts), close looks 279
    # (48 x 16), buttons 280-284 (281 also the prompt's confirm), title 227
    # (133 x 32).
    face = Canvas(1, 166)
    face.gradient((40, 80, 150), (20, 45, 100))
    face.bmp(os.path.join(out, "delete_face.bmp"))
    close = Canvas(48, 16, (0, 0, 0))
    for i, col in enumerate(((120, 120, 120), (220, 60, 50), (150, 30, 20))):
        close.disc(i * 16 + 7.5, 7.5, 7, col)
        for d in range(4, 12):
            close.rect(i * 16 + d, d, i * 16 + d + 1, d + 1, (255, 255, 255))
            close.rect(i * 16 + 15 - d, d, i * 16 + 16 - d, d + 1, (255, 255, 255))
    close.bmp(os.path.join(out, "delete_close.bmp"))
    for name, base, mark in (("cancel", (120, 120, 120), "no"), ("go_on", (40, 110, 190), "ok"),
                             ("force", (200, 60, 40), "force"), ("force_yes", (200, 60, 40), "ok"),
                             ("force_no", (120, 120, 120), "no")):
        warning_button(base, mark).bmp(os.path.join(out, "delete_" + name + ".bmp"))
    title = Canvas(133, 32, (0, 0, 0))
    title.disc(16, 16, 13, (220, 60, 50))
    title.rect(14, 8, 18, 20, (255, 255, 255))
    title.rect(14, 22, 18, 26, (255, 255, 255))
    title.rect(36, 12, 126, 20, (220, 60, 50))
    title.png(os.path.join(out, "delete_title.png"), (0, 0, 0))
    # Corner notifier: bodies 291 (left side) and 292, icon strip 293 (15
    # frames of 38 x 38 on red), tails 294-297.
    notifier_body(220, 60, "left").bmp(os.path.join(out, "notifier_left.bmp"))
    notifier_body(220, 60, "other").bmp(os.path.join(out, "notifier_body.bmp"))
    icon = Canvas(38 * 15, 38, (255, 0, 0))
    for i in range(15):
        r = 8 + (i % 8 if i < 8 else 15 - i)
        icon.disc(i * 38 + 18.5, 18.5, min(17, r), (250, 200, 60))
        icon.rect(i * 38 + 12, 16, i * 38 + 25, 27, (90, 60, 20))
    icon.bmp(os.path.join(out, "notifier_icon.bmp"))
    tail(23, 32, False).bmp(os.path.join(out, "notifier_tail_bottom.bmp"))
    tail(32, 23, True).bmp(os.path.join(out, "notifier_tail_left.bmp"))
    tail(32, 23, True).bmp(os.path.join(out, "notifier_tail_right.bmp"))
    tail(23, 32, False).bmp(os.path.join(out, "notifier_tail_top.bmp"))
