#!/usr/bin/env python3
"""Retarget version needs of an ELF64 shared object to an older C-library baseline.

Usage: elf_verneed_retarget.py FILE FROM_VERSION [FROM_VERSION ...] --to BASELINE

Every auxiliary entry of the .gnu.version_r section whose name is one of the FROM
versions is rewritten to name BASELINE instead (name offset and ELF hash). The
BASELINE string must already be present in the dynamic string table when an entry is
rewritten; a file that needs none of the FROM versions is left as it is.
"""
import struct
import sys


def elf_hash(name: bytes) -> int:
    h = 0
    for c in name:
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def main(argv):
    if "--to" not in argv or len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    i = argv.index("--to")
    path, olds, new = argv[1], [a.encode() for a in argv[2:i]], argv[i + 1].encode()
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        print(f"{path}: not a little-endian ELF64 file", file=sys.stderr)
        return 1
    e_shoff, = struct.unpack_from("<Q", data, 0x28)
    e_shentsize, e_shnum, e_shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = []
    for k in range(e_shnum):
        off = e_shoff + k * e_shentsize
        name, typ, _flags, _addr, offset, size, link = struct.unpack_from("<IIQQQQI", data, off)
        sections.append((name, typ, offset, size, link))
    SHT_GNU_verneed = 0x6FFFFFFE
    changed = 0
    for _name, typ, offset, size, link in sections:
        if typ != SHT_GNU_verneed:
            continue
        str_off, str_size = sections[link][2], sections[link][3]
        strtab = bytes(data[str_off:str_off + str_size])

        def string_at(o):
            end = strtab.index(b"\0", o)
            return strtab[o:end]

        target = strtab.find(b"\0" + new + b"\0")
        target = target + 1 if target >= 0 else -1
        target_hash = elf_hash(new)
        vn = offset
        while True:
            _ver, cnt, _file, aux, nxt = struct.unpack_from("<HHIII", data, vn)
            va = vn + aux
            for _ in range(cnt):
                _h, _fl, _other, vname, vnext = struct.unpack_from("<IHHII", data, va)
                if string_at(vname) in olds:
                    if target < 0:
                        print(f"{path}: {new.decode()} is not in the string table", file=sys.stderr)
                        return 1
                    struct.pack_into("<I", data, va, target_hash)
                    struct.pack_into("<I", data, va + 8, target)
                    changed += 1
                if vnext == 0:
                    break
                va += vnext
            if nxt == 0:
                break
            vn += nxt
    if changed:
        with open(path, "wb") as f:
            f.write(data)
    print(f"{path}: {changed} version need(s) retargeted to {new.decode()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
