"""Whole-process benchmark (a), the official Python driver: create a driver, verify
connectivity, run one small query, close. BOLT_BENCH_URI and BOLT_BENCH_PASSWORD name the
server (user neo4j)."""
import os

from neo4j import GraphDatabase

with GraphDatabase.driver(os.environ["BOLT_BENCH_URI"],
                          auth=("neo4j", os.environ["BOLT_BENCH_PASSWORD"])) as driver:
    driver.verify_connectivity()
    with driver.session(database="neo4j") as session:
        record = session.run("RETURN 1 AS n").single(strict=True)
        if record[0] != 1:
            raise SystemExit("unexpected answer")
