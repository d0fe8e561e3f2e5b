"""Generated skill libraries for the growth bench: deterministic, each size a prefix of the
larger ones (skill i is made from a generator seeded with i alone), with descriptions of about
230 characters, contents of about 3.8 KB, 1 to 3 subjects and 2 to 5 tags per skill, and the
`skillSearch` fulltext index as the demo library creates it.

  library.py URI PASSWORD FROM TO     loads skills FROM+1 .. TO (UNWIND batches) and awaits indexes
  library.py --sample N               prints skill N as JSON (to look at one)"""
import json
import random
import sys

WORDS = """
api async audit backup batch benchmark binary branch browser build bundle cache certificate
chart checksum cli client cluster commit compiler config container coverage cron csv dashboard
data database debug dependency deploy diff docker document encoding endpoint environment error
event excel export feature file filter firewall font form format gateway git graph grpc hash
header helm html http image import index install integration invoice java json kafka kernel
key kubernetes lambda latency layout lint linux log markdown memory merge metric migration
mobile mock model module monitor network node notebook oauth package pandas parser patch
payment performance pipeline plugin postgres profile prompt protocol proxy python query queue
react redis refactor regex release report request resize review router rust scan schema
script search secret security server service session shell signature sql ssh storage stream
style table template terraform test text thread token trace translate typescript upload
validate version video webhook websocket workflow yaml zip
""".split()
# Words a name may hold besides WORDS; "pdf" among them, so a prompt of "pdf" matches names.
NAME_EXTRA = ["pdf", "pdf", "spreadsheet", "slides", "email", "calendar", "invoice", "receipt"]
VERBS = """analyse build check clean convert create debug deploy detect draft explain extract fix
generate inspect merge migrate monitor optimise parse plan profile read rename repair review
rewrite scan split summarise test trace translate tune update upgrade validate write""".split()
SUBJECTS = [f"{a} {b}" for a in ("Data", "Web", "Cloud", "Security", "Docs", "Dev", "Ops", "Mobile")
            for b in ("Engineering", "Tooling", "Quality", "Analytics", "Design")]
TAGS = sorted({f"{a}-{b}" for a in WORDS[:60] for b in WORDS[60:65]})  # 300 tags


def sentence(rng, words):
    verb = rng.choice(VERBS)
    return f"{verb.capitalize()} " + " ".join(rng.choice(words) for _ in range(rng.randint(5, 11))) + "."


def skill(i):
    """Skill number i (from 1), the same whatever the size of the library."""
    rng = random.Random(i)
    pool = WORDS + (NAME_EXTRA if rng.random() < 0.25 else [])
    name = "-".join(rng.choice(pool) for _ in range(rng.randint(2, 3))) + f"-{i}"
    description = ""
    while len(description) < 215:
        description += ("" if not description else " ") + sentence(rng, WORDS)
    description = description[:240]
    parts = [f"# {name.replace('-', ' ').title()}", ""]
    size = 0
    while size < 3500:
        heading = f"## {rng.choice(VERBS).capitalize()} the {rng.choice(WORDS)}"
        steps = [f"{k}. " + sentence(rng, WORDS) + " " + sentence(rng, WORDS) for k in range(1, rng.randint(4, 7))]
        block = "\n".join([heading, ""] + steps + [""])
        parts.append(block)
        size += len(block) + 1
    return {
        "id": f"growth-{i}",
        "name": name,
        "title": " ".join(w.capitalize() for w in name.split("-")[:-1]),
        "description": description,
        "content": "\n".join(parts),
        "subjects": rng.sample(SUBJECTS, rng.randint(1, 3)),
        "tags": rng.sample(TAGS, rng.randint(2, 5)),
    }


LOAD = """
UNWIND $rows AS row
CREATE (s:Skill {id: row.id, name: row.name, title: row.title, description: row.description,
                 content: row.content})
WITH s, row
CALL (s, row) {
  UNWIND row.subjects AS n
  MATCH (x:Subject {name: n})
  CREATE (s)-[:BELONGS_TO]->(x)
}
CALL (s, row) {
  UNWIND row.tags AS n
  MATCH (x:Tag {name: n})
  CREATE (s)-[:TAGGED_WITH]->(x)
}
"""


def load(uri, password, first, last, batch=1000):
    from neo4j import GraphDatabase
    with GraphDatabase.driver(uri, auth=("neo4j", password)) as driver:
        if first == 0:
            # Lookup indexes for the loader's MATCH on names (the searches never use them).
            driver.execute_query("CREATE INDEX growthSubjectName IF NOT EXISTS FOR (x:Subject) ON (x.name)")
            driver.execute_query("CREATE INDEX growthTagName IF NOT EXISTS FOR (x:Tag) ON (x.name)")
            driver.execute_query("UNWIND $names AS n MERGE (:Subject {name: n})", names=SUBJECTS)
            driver.execute_query("UNWIND $names AS n MERGE (:Tag {name: n})", names=TAGS)
            driver.execute_query("CREATE FULLTEXT INDEX skillSearch IF NOT EXISTS "
                                 "FOR (s:Skill) ON EACH [s.name, s.title, s.description, s.content]")
            driver.execute_query("CALL db.awaitIndexes(300)")
        for start in range(first, last, batch):
            rows = [skill(i) for i in range(start + 1, min(last, start + batch) + 1)]
            driver.execute_query(LOAD, rows=rows)
        driver.execute_query("CALL db.awaitIndexes(600)")


if __name__ == "__main__":
    if sys.argv[1] == "--sample":
        print(json.dumps(skill(int(sys.argv[2])), indent=2))
    else:
        load(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
