"""In-process benchmarks (b) and (c), the official Python driver, in the same form as
bolt_bench.cc:

  bolt_bench.py queries N REPS WARMUP    N sequential auto-commit `RETURN $i AS n`, one driver
  bolt_bench.py stream ROWS REPS WARMUP  one query streaming ROWS rows of five columns

WARMUP untimed queries, or one untimed stream of WARMUP rows, come first. Sessions with run()
and the records iterated, as the driver's manual shows. Prints "SAMPLE <bench> python <wall s>
<process CPU s>" per timed repetition, "CHECK ..." and "RSS <peak kB>"."""
import os
import resource
import sys
import time

from neo4j import GraphDatabase

QUERY = "RETURN $i AS n"


STREAM_QUERY = ("UNWIND range(1, $rows) AS i "
                "RETURN i, i*2 AS b, toString(i) AS c, i % 7 = 0 AS d, toFloat(i)/3 AS e")


def queries(session, n):
    total = 0
    for i in range(n):
        for record in session.run(QUERY, i=i):
            total += record[0]
    return total


def stream(session, n):
    rows = sa = sb = sc = sd = 0
    se = 0.0
    for a, b, c, d, e in session.run(STREAM_QUERY, rows=n):
        rows += 1
        sa += a
        sb += b
        sc += len(c.encode("utf-8"))
        sd += 1 if d else 0
        se += e
    return f"rows={rows} a={sa} b={sb} c={sc} d={sd} e={se:.6e}"


def main():
    bench, n, reps, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    uri, password = os.environ["BOLT_BENCH_URI"], os.environ["BOLT_BENCH_PASSWORD"]
    with GraphDatabase.driver(uri, auth=("neo4j", password)) as driver:
        driver.verify_connectivity()
        with driver.session(database="neo4j") as session:
            if bench == "queries":
                queries(session, warmup)
                for _ in range(reps):
                    start, cpu = time.perf_counter(), time.process_time()
                    total = queries(session, n)
                    print(f"SAMPLE queries python {time.perf_counter() - start:.6f} "
                          f"{time.process_time() - cpu:.6f}", flush=True)
                print(f"CHECK queries python n={n} total={total}")
            else:
                if warmup > 0:
                    stream(session, warmup)
                for _ in range(reps):
                    start, cpu = time.perf_counter(), time.process_time()
                    check = stream(session, n)
                    print(f"SAMPLE stream python {time.perf_counter() - start:.6f} "
                          f"{time.process_time() - cpu:.6f}", flush=True)
                print(f"CHECK stream python {check}")
    print(f"RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")


main()
