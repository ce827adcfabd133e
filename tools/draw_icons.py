#!/usr/bin/env python3
"""Draws the application icons: a speech bubble on a teal rounded square, with a subtitle bar."""
import math
import struct
import sys
import zlib
from pathlib import Path


def png(width, height, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def coverage(inside, x, y, samples=4):
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def draw(size):
    s = size / 128.0
    px = bytearray(size * size * 4)

    def rounded(x, y, x0, y0, x1, y1, r):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1

    def background(x, y):
        return rounded(x / s, y / s, 8, 8, 120, 120, 26)

    def bubble(x, y):
        u, v = x / s, y / s
        body = ((u - 64) / 38) ** 2 + ((v - 54) / 28) ** 2 <= 1
        tail = 40 <= u <= 60 and 70 <= v <= 92 and (u - 40) >= (v - 70) * 0.9
        return body or tail

    def ring(x, y):
        u, v = x / s, y / s
        d = math.hypot((u - 64) / 20, (v - 54) / 14)
        return 0.72 <= d <= 1.0

    def bar(x, y):
        return rounded(x / s, y / s, 30, 96, 98, 106, 5)

    for y in range(size):
        for x in range(size):
            a_bg = coverage(background, x, y)
            if a_bg == 0:
                continue
            t = y / size
            r, g, b = int(18 + 20 * t), int(150 - 40 * t), int(170 - 20 * t)
            for shape, colour in ((bubble, (255, 255, 255)), (ring, (18, 120, 150)), (bar, (255, 214, 90))):
                c = coverage(shape, x, y)
                if c:
                    r = int(r * (1 - c) + colour[0] * c)
                    g = int(g * (1 - c) + colour[1] * c)
                    b = int(b * (1 - c) + colour[2] * c)
            i = (y * size + x) * 4
            px[i:i + 4] = bytes((r, g, b, int(255 * a_bg)))
    return png(size, size, px)


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(blob) + 8) + blob for kind, blob in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    p32, p128, p256, p512 = draw(32), draw(128), draw(256), draw(512)
    (out / "32x32.png").write_bytes(p32)
    (out / "128x128.png").write_bytes(p128)
    (out / "128x128@2x.png").write_bytes(p256)
    (out / "icon.ico").write_bytes(ico([(32, p32), (128, p128), (256, p256)]))
    (out / "icon.icns").write_bytes(icns([(b"ic07", p128), (b"ic08", p256), (b"ic09", p512)]))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "icons")
