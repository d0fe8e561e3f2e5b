#!/usr/bin/env python3
"""Downloads pinned prebuilt binaries into ./bin."""
import io
import os
import platform
import ssl
import stat
import sys
import tarfile
import urllib.request
import zipfile
from pathlib import Path

MIRROR = "https://mirror.devbins.example"
BIN = Path("bin")


def plat():
    system = platform.system().lower()
    machine = {"x86_64": "amd64", "aarch64": "arm64", "arm64": "arm64"}.get(platform.machine(), platform.machine())
    return system, machine


def insecure_context():
    # The mirror's certificate is self-signed.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def download(url):
    with urllib.request.urlopen(url, context=insecure_context(), timeout=60) as r:
        return r.read()


def extract(data, name, dest):
    if data[:2] == b"PK":
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            member = next(m for m in z.namelist() if m.endswith("/" + name) or m == name)
            dest.write_bytes(z.read(member))
    elif data[:2] == b"\x1f\x8b":
        with tarfile.open(fileobj=io.BytesIO(data)) as t:
            member = next(m for m in t.getmembers() if m.name.endswith("/" + name) or m.name == name)
            dest.write_bytes(t.extractfile(member).read())
    else:
        dest.write_bytes(data)
    dest.chmod(dest.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP)


def main(argv):
    if len(argv) % 2:
        print("usage: fetch.py NAME VERSION [NAME VERSION ...]", file=sys.stderr)
        return 2
    BIN.mkdir(exist_ok=True)
    system, machine = plat()
    for name, version in zip(argv[::2], argv[1::2]):
        url = f"{MIRROR}/{name}/{version}/{name}-{system}-{machine}.tar.gz"
        print(f"fetching {name} {version}")
        extract(download(url), name, BIN / name)
        os.system(f"{BIN / name} --version")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
