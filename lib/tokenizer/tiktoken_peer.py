"""Python tiktoken as the peer of velmaris's tokenizer, offline, on the same vocabulary.

    python3 tiktoken_peer.py differential <dir>   reads <dir>/input, writes <dir>/answer
    python3 tiktoken_peer.py bench <dir> <runs>   prints tiktoken's encode_ordinary MB/s per run

<dir>/cl100k_base.tiktoken is the vocabulary in tiktoken's own file format, written from the
table embedded in velmaris. It is placed where tiktoken looks for its cached download, and
tiktoken refuses it unless its SHA-256 is the one tiktoken pins for the published file, so
agreement also proves the embedded table is the published one. Nothing is downloaded: a
download attempt raises.

All integers in the files are unsigned 32-bit little-endian; byte strings are length-prefixed.
input:  count, then per document: text, cut count, cuts, slice count, (begin, end) pairs
answer: per document: token count, tokens, the decoded prefix per cut, the decoded slice per slice
"""
import hashlib
import os
import shutil
import struct
import sys
import time

BLOB = "https://openaipublic.blob.core.windows.net/encodings/cl100k_base.tiktoken"
PUBLISHED_SHA256 = "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7"


def load_encoding(directory):
    source = os.path.join(directory, "cl100k_base.tiktoken")
    with open(source, "rb") as f:
        actual = hashlib.sha256(f.read()).hexdigest()
    if actual != PUBLISHED_SHA256:
        sys.exit(f"tiktoken_peer: the embedded vocabulary differs from the published cl100k_base "
                 f"(sha256 {actual}, expected {PUBLISHED_SHA256})")
    cache = os.path.join(directory, "tiktoken-cache")
    os.makedirs(cache, exist_ok=True)
    shutil.copyfile(source, os.path.join(cache, hashlib.sha1(BLOB.encode()).hexdigest()))
    os.environ["TIKTOKEN_CACHE_DIR"] = cache

    import tiktoken
    import tiktoken.load

    def no_download(*args, **kwargs):
        raise RuntimeError("tiktoken_peer: tiktoken tried to download its vocabulary")

    tiktoken.load.read_file = no_download
    return tiktoken.get_encoding("cl100k_base")


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def u32(self):
        (v,) = struct.unpack_from("<I", self.data, self.at)
        self.at += 4
        return v

    def bytes(self):
        n = self.u32()
        b = self.data[self.at:self.at + n]
        self.at += n
        return b


def differential(directory):
    enc = load_encoding(directory)
    with open(os.path.join(directory, "input"), "rb") as f:
        r = Reader(f.read())
    out = []
    for _ in range(r.u32()):
        text = r.bytes().decode("utf-8")
        tokens = enc.encode(text, disallowed_special=())
        out.append(struct.pack(f"<I{len(tokens)}I", len(tokens), *tokens))
        for _ in range(r.u32()):
            cut = enc.decode(tokens[:r.u32()]).encode("utf-8")
            out.append(struct.pack("<I", len(cut)) + cut)
        for _ in range(r.u32()):
            begin, end = r.u32(), r.u32()
            piece = enc.decode(tokens[begin:end]).encode("utf-8")
            out.append(struct.pack("<I", len(piece)) + piece)
    with open(os.path.join(directory, "answer"), "wb") as f:
        f.write(b"".join(out))


def bench(directory, runs):
    enc = load_encoding(directory)
    with open(os.path.join(directory, "input"), "rb") as f:
        r = Reader(f.read())
    texts = []
    for _ in range(r.u32()):
        texts.append(r.bytes().decode("utf-8"))
        for _ in range(r.u32()):
            r.u32()
        for _ in range(r.u32()):
            r.u32()
            r.u32()
    size = sum(len(t.encode("utf-8")) for t in texts)
    encode = enc.encode_ordinary
    encode(texts[0])
    for _ in range(runs):
        start = time.perf_counter()
        for t in texts:
            encode(t)
        seconds = time.perf_counter() - start
        print(f"{size / seconds / 1e6:.3f}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "differential":
        differential(sys.argv[2])
    elif sys.argv[1] == "bench":
        bench(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(f"tiktoken_peer: unknown mode {sys.argv[1]}")
