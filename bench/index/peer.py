"""The peer of the index_skills bench: the same work as the tool, in Python, with
sentence-transformers (torch, one thread) and the official Neo4j driver: the vector index made
if missing, the skills without an embedding read, then for each one after another its text
embedded and stored by one update query.

  peer.py MODEL_DIR URI PASSWORD

Loads the model first (untimed, as the tool's model is warmed up before its timed call), then
prints one JSON line: {"skills": n, "seconds": s}."""
import json
import sys
import time

import torch
from neo4j import GraphDatabase
from sentence_transformers import SentenceTransformer

CREATE_INDEX = ("CREATE VECTOR INDEX skillEmbeddings IF NOT EXISTS FOR (s:Skill) ON (s.embedding) "
                "OPTIONS {indexConfig: {`vector.dimensions`: 384, `vector.similarity_function`: 'cosine'}}")
CANDIDATES = ("MATCH (s:Skill) WHERE s.embedding IS NULL RETURN s.id AS id, s.name AS name, s.title AS title, "
              "s.description AS description, s.content AS content LIMIT $limit")
STORE = "MATCH (s:Skill {id: $id}) SET s.embedding = $embedding"


def embedding_text(skill: dict) -> str:
    parts = [skill.get("name") or "", skill.get("title") or "", skill.get("description") or "",
             (skill.get("content") or "")[:500]]
    return " ".join(p for p in parts if p)


def main():
    model_dir, uri, password = sys.argv[1:4]
    torch.set_num_threads(1)
    model = SentenceTransformer(model_dir, device="cpu")
    model.encode("warm up")
    with GraphDatabase.driver(uri, auth=("neo4j", password)) as driver:
        driver.verify_connectivity()
        start = time.perf_counter()
        driver.execute_query(CREATE_INDEX, database_="neo4j")
        records, _, _ = driver.execute_query(CANDIDATES, limit=10000, database_="neo4j")
        indexed = 0
        for record in records:
            vector = model.encode(embedding_text(record.data()))
            driver.execute_query(STORE, id=record["id"], embedding=[float(x) for x in vector], database_="neo4j")
            indexed += 1
        seconds = time.perf_counter() - start
    print(json.dumps({"skills": indexed, "seconds": seconds}))


if __name__ == "__main__":
    main()
