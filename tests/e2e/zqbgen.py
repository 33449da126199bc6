"""Firmware files (.zqb) for the tests, built from the file format on their
own: a header of revision 4, 5 or 6 and zones {u32 address, u32 length,
data}, little-endian."""
import struct

NEWER_CPU = "MSP432E401Y"      # the simulator's newer bootloader
OLDER_CPU = "PIC24FJ128DA206"  # the simulator's older bootloader ('A', model 8)


def text(value, width):
    raw = value.encode() if isinstance(value, str) else value
    return raw[:width].ljust(width, b"\0")


def build(rom=(), flash=(), revision=6, serial="BOOTSIM1", cpu=NEWER_CPU, product="Sim-Product",
          release="BOOTSIM1.45000", tools="45000", magic=b"ZQB\0", rom_count=None, flash_count=None):
    """A firmware file; rom and flash are lists of (address, data)."""
    def zones(items):
        return b"".join(struct.pack("<II", a, len(d)) + d for a, d in items)

    rom_bytes, flash_bytes = zones(rom), zones(flash)
    h = bytearray(144)
    h[0:4] = magic
    h[4:6] = struct.pack("<H", revision)
    h[6:26] = text(serial, 20)
    h[26:46] = text(cpu, 20)
    h[46:74] = text(product, 28)
    h[74:96] = text(release, 22)
    if revision == 4:
        body = rom_bytes + flash_bytes
        h[96:104] = struct.pack("<II", len(rom) + len(flash), len(body))
        return bytes(h[:104]) + body
    if revision == 5:
        body = rom_bytes + flash_bytes
        h[96:116] = text(tools, 20)
        h[120:128] = struct.pack("<II", len(rom) + len(flash), len(body))
        return bytes(h[:128]) + body
    h[112:132] = text(tools, 20)
    h[134] = len(rom) if rom_count is None else rom_count
    h[135] = len(flash) if flash_count is None else flash_count
    h[136:144] = struct.pack("<II", len(rom_bytes), len(flash_bytes))
    return bytes(h) + rom_bytes + flash_bytes


def pattern(n, seed=1):
    return bytes((i * 7 + seed * 13 + (i >> 8)) & 0xFF for i in range(n))
