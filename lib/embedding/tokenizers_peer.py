"""Python tokenizers as the peer of velmaris's WordPiece tokenizer, offline, on the model's own
tokenizer.json, set up as sentence-transformers sets it for all-MiniLM-L6-v2 (no padding,
truncation to the limit given with each text).

    python3 tokenizers_peer.py <tokenizer.json> <dir>   reads <dir>/input, writes <dir>/answer

Integers are unsigned 32-bit little-endian. Texts are bytes; ill-formed UTF-8 is decoded with
errors="replace", one U+FFFD per maximal ill-formed subsequence, as velmaris reads it.
input:  count, then per text: token limit, byte length, bytes
answer: per text: id count, ids
"""
import os
import struct
import sys

from tokenizers import Tokenizer


def main():
    tokenizer = Tokenizer.from_file(sys.argv[1])
    tokenizer.no_padding()
    directory = sys.argv[2]
    with open(os.path.join(directory, "input"), "rb") as f:
        data = f.read()
    at = 0

    def u32():
        nonlocal at
        (v,) = struct.unpack_from("<I", data, at)
        at += 4
        return v

    texts = []
    for _ in range(u32()):
        limit = u32()
        n = u32()
        texts.append((limit, data[at:at + n].decode("utf-8", errors="replace")))
        at += n
    out = []
    for limit, text in texts:
        tokenizer.enable_truncation(limit)
        ids = tokenizer.encode(text).ids
        out.append(struct.pack(f"<I{len(ids)}I", len(ids), *ids))
    with open(os.path.join(directory, "answer"), "wb") as f:
        f.write(b"".join(out))


if __name__ == "__main__":
    main()
