"""The Python peers of velmaris's embedding, for bench/embedding/run; they run in the bench's
own virtual environment (requirements.txt beside this file), offline, on one thread.

    peers.py export <model folder> <out.onnx>        ONNX export of the same weights (torch.onnx):
                                                     ids and mask in, the pooled unit vector out
    peers.py ort <out.onnx> <tokenizer.json> <text file>...   ONNX Runtime
    peers.py st <model folder> <text file>...                 sentence-transformers on torch
    peers.py st-once <model folder>                  import, load, one vector: the cold start

ort and st serve bench.py as embedding_bench does: each text is embedded once untimed, then
"ready" is printed; per line on standard input, "<i>" embeds text i and prints the
milliseconds of the whole pipeline (text in, unit vector out, tokenization included), and
"v <i>" prints the first 8 values of its vector.
"""
import os
import sys
import time

os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"
os.environ.setdefault("OMP_NUM_THREADS", "1")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def export(model_dir, out):
    import torch
    from transformers import AutoModel

    torch.set_num_threads(1)
    bert = AutoModel.from_pretrained(model_dir).eval()

    class Pooled(torch.nn.Module):
        def __init__(self, bert):
            super().__init__()
            self.bert = bert

        def forward(self, input_ids, attention_mask):
            hidden = self.bert(input_ids=input_ids, attention_mask=attention_mask).last_hidden_state
            mask = attention_mask.unsqueeze(-1).to(hidden.dtype)
            pooled = (hidden * mask).sum(1) / mask.sum(1).clamp(min=1e-9)
            return torch.nn.functional.normalize(pooled, p=2, dim=1)

    ids = torch.tensor([[101, 7592, 2088, 102]])
    torch.onnx.export(Pooled(bert), (ids, torch.ones_like(ids)), out, input_names=["input_ids", "attention_mask"],
                      output_names=["embedding"], opset_version=17, dynamo=False,
                      dynamic_axes={"input_ids": {0: "batch", 1: "tokens"}, "attention_mask": {0: "batch", 1: "tokens"},
                                    "embedding": {0: "batch"}})


def serve(embed, files):
    texts = [read(f) for f in files]
    vectors = [embed(t) for t in texts]
    print("ready", flush=True)
    for line in sys.stdin:
        line = line.strip()
        if line.startswith("v "):
            print(" ".join(f"{x:.7f}" for x in vectors[int(line[2:])][:8]), flush=True)
            continue
        text = texts[int(line)]
        start = time.perf_counter()
        embed(text)
        print(f"{(time.perf_counter() - start) * 1000:.4f}", flush=True)


def ort(onnx_path, tokenizer_json, files):
    import numpy as np
    import onnxruntime
    from tokenizers import Tokenizer

    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.execution_mode = onnxruntime.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = onnxruntime.InferenceSession(onnx_path, options, providers=["CPUExecutionProvider"])
    tokenizer = Tokenizer.from_file(tokenizer_json)
    tokenizer.no_padding()
    tokenizer.enable_truncation(256)

    def embed(text):
        ids = np.array([tokenizer.encode(text).ids], dtype=np.int64)
        return session.run(None, {"input_ids": ids, "attention_mask": np.ones_like(ids)})[0][0]

    serve(embed, files)


def st(model_dir, files):
    import torch
    from sentence_transformers import SentenceTransformer

    torch.set_num_threads(1)
    model = SentenceTransformer(model_dir, device="cpu")
    serve(lambda t: model.encode(t, convert_to_numpy=True), files)


def st_once(model_dir):
    import torch
    from sentence_transformers import SentenceTransformer

    torch.set_num_threads(1)
    vector = SentenceTransformer(model_dir, device="cpu").encode("a prompt", convert_to_numpy=True)
    print(" ".join(f"{x:.7f}" for x in vector[:3]))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "export":
        export(sys.argv[2], sys.argv[3])
    elif mode == "ort":
        ort(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif mode == "st":
        st(sys.argv[2], sys.argv[3:])
    elif mode == "st-once":
        st_once(sys.argv[2])
    else:
        sys.exit(f"peers.py: unknown mode {mode}")
