// Demo skill library for the Neo4j test fixture: load with `tests/neo4j/run --seed demo-skills.cypher`.
// Skills (label Skill, keyed by id) with their Subject and Tag neighbours, then the fulltext
// index skillSearch. Idempotent: running it twice leaves the same graph.
// The fixture runs one statement per ';' at the end of a line, so a ';' that ends a line
// inside a string is written as \u003B.
// Front-matter properties vary on purpose: allowed_tools as text or list, user_invocable and
// disable_model_invocation as booleans or as the texts "true"/"false", hooks as JSON text,
// one skill with a pre-rendered skill_md, one without subjects or tags, non-ASCII text in
// i18n-localization.

// Writing good Git commit messages
MERGE (s:Skill {id: 'skill-git-commit-messages'})
SET s.name = 'git-commit-messages',
    s.title = 'Writing good Git commit messages',
    s.description = 'Write clear, conventional Git commit messages: a short imperative subject, a wrapped body that explains why, and trailers for issues and co-authors.',
    s.triggers = ['commit message', 'git commit', 'write a commit'],
    s.allowed_tools = 'Bash(git log:*), Bash(git diff:*), Bash(git commit:*), Read',
    s.user_invocable = true,
    s.content = '# Writing good Git commit messages

A commit message is read far more often than it is written: in `git log`, in blame views,
in release notes and during bisects. Write it for a reviewer who has no context.

## Before writing

1. Run `git diff --staged` and read the whole change. If it does two unrelated things,
   split it with `git add -p` into two commits.
2. Look at `git log --oneline -20` to match the project\'s style (Conventional Commits,
   a component prefix such as `parser:`, or plain sentences).

## The subject line

- At most 50 characters if you can, 72 at the very most.
- Imperative mood: "Add retry to upload client", not "Added" or "Adds".
  Test: it should complete the sentence "If applied, this commit will ...".
- No trailing period. Capitalise the first word unless the project uses lowercase prefixes.
- With Conventional Commits: `type(scope): summary`, where type is one of
  `feat`, `fix`, `docs`, `refactor`, `perf`, `test`, `build`, `ci`, `chore`.
  Mark breaking changes with `!` (`feat(api)!: drop v1 endpoints`) and a
  `BREAKING CHANGE:` trailer.

## The body

- Leave one blank line after the subject.
- Wrap at 72 columns.
- Explain **why** the change is needed and what was wrong before; the diff already shows *what*.
- Mention alternatives you rejected and any follow-up work.
- Do not paste stack traces longer than a few lines; link the issue instead.

## Trailers

```
Fixes: #1234
Refs: PROJ-88
Co-authored-by: Ada Lovelace <ada@example.com>
```

## Example

```
fix(upload): retry on HTTP 503 with jittered backoff

The storage gateway sheds load with 503 during deploys. We failed the
whole upload on the first 503, which broke nightly exports twice last
week. Retry up to 5 times with exponential backoff and full jitter,
capped at 20 s, and only for idempotent PUTs.

Fixes: #412
```

## Never

- Never use `-m "wip"`, "fix", "updates" or "misc" on commits that will be merged.
- Never commit with `--no-verify` to get around a failing hook without saying why.
'
FOREACH (n IN ['Version Control'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['git', 'conventions', 'documentation'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Cleaning up a branch with interactive rebase
MERGE (s:Skill {id: 'skill-git-interactive-rebase'})
SET s.name = 'git-interactive-rebase',
    s.title = 'Cleaning up a branch with interactive rebase',
    s.description = 'Squash, reorder and reword commits on a feature branch with git rebase -i, resolve conflicts safely and push with force-with-lease.',
    s.allowed_tools = ['Bash(git:*)', 'Read'],
    s.argument_hint = '[base-branch]',
    s.content = '# Cleaning up a branch with interactive rebase

Use this before opening or merging a pull request so that every commit builds and tells
one step of the story.

## Safety first

```bash
git status                      # must be clean
git fetch origin
git branch backup/$(git branch --show-current)   # cheap undo
```

If anything goes wrong: `git rebase --abort`, or later `git reset --hard backup/<branch>`.
`git reflog` also keeps every previous tip for 90 days.

## Rebase onto the up-to-date base

```bash
git rebase -i --autosquash origin/main
```

In the todo list:

| Command | Use |
|---|---|
| `pick` | keep the commit |
| `reword` | keep it, edit the message |
| `squash` | meld into the previous commit, merge messages |
| `fixup` | meld into the previous commit, drop this message |
| `drop` | remove the commit |
| `exec make test` | run a command after the line above it |

Tip: while working, create fixups with `git commit --fixup=<sha>`; `--autosquash` then
places them automatically.

## Conflicts

1. `git status` lists the conflicted files.
2. Edit each file, remove the markers, keep the intended result of *both* sides.
3. `git add <file>` then `git rebase --continue`.
4. Enable `git config --global rerere.enabled true` so Git remembers resolutions.

## Verify every commit builds

```bash
git rebase -i --exec "make -j2 test" origin/main
```

## Publishing

Rewriting history changes commit ids. Only push with:

```bash
git push --force-with-lease
```

Never force-push `main` or any shared branch someone else commits to.
'
FOREACH (n IN ['Version Control'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['git', 'workflow'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Finding a regression with git bisect
MERGE (s:Skill {id: 'skill-git-bisect'})
SET s.name = 'git-bisect-regressions',
    s.title = 'Finding a regression with git bisect',
    s.description = 'Locate the commit that introduced a bug by binary search with git bisect, manually or fully automated with a test script.',
    s.allowed_tools = 'Bash(git bisect:*), Bash(git log:*), Read, Grep',
    s.user_invocable = 'true',
    s.content = '# Finding a regression with git bisect

`git bisect` finds the first bad commit in O(log n) steps. 1000 commits take about 10 tests.

## Prepare

- A **good** commit (tag or sha) where the bug is absent and a **bad** one where it occurs.
- A reproducible check, ideally a script that exits 0 for good and 1 for bad.
  Exit code 125 means "cannot test this commit, skip it".

## Manual bisect

```bash
git bisect start
git bisect bad HEAD
git bisect good v2.3.0
# build and test, then mark:
git bisect good      # or: git bisect bad
# ... repeat until Git prints "<sha> is the first bad commit"
git bisect reset
```

## Automated bisect

```bash
cat > /tmp/check.sh <<\'EOF\'
#!/usr/bin/env bash
make -j2 >/dev/null 2>&1 || exit 125      # does not build: skip
./build/app --selftest | grep -q "checksum ok"
EOF
chmod +x /tmp/check.sh
git bisect start HEAD v2.3.0
git bisect run /tmp/check.sh
git bisect log > bisect.log
git bisect reset
```

Keep the check script **outside** the work tree, or it changes under you.

## Tips

- Flaky bugs: run the check several times in the script and fail if any run fails.
- Merge-heavy history: `git bisect start --first-parent` follows only mainline merges.
- After finding the commit, read it with `git show <sha>` and write a regression test
  before fixing.
'
FOREACH (n IN ['Version Control', 'Debugging'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['git', 'debugging'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Writing unit tests with pytest
MERGE (s:Skill {id: 'skill-pytest-unit-tests'})
SET s.name = 'pytest-unit-tests',
    s.title = 'Writing unit tests with pytest',
    s.description = 'Structure fast, readable Python tests with pytest: fixtures, parametrize, tmp_path, monkeypatch, and asserting on exceptions and logs.',
    s.allowed_tools = ['Read', 'Edit', 'Bash(pytest:*)', 'Bash(python -m pytest:*)'],
    s.user_invocable = true,
    s.disable_model_invocation = false,
    s.hooks = '{"PostToolUse": [{"matcher": "Edit|Write", "hooks": [{"type": "command", "command": "python -m pytest -q -x --no-header", "timeout": 120}]}]}',
    s.content = '# Writing unit tests with pytest

## Layout

```
src/mypkg/...
tests/
  conftest.py        # shared fixtures
  test_parser.py     # one file per module under test
```

Run with `python -m pytest -q`; add `-x` to stop at the first failure and `-k name` to filter.

## Rules of thumb

- One behaviour per test; the name says which: `test_parse_rejects_empty_header`.
- Arrange / act / assert, separated by blank lines.
- Plain `assert` statements: pytest rewrites them to show both sides on failure.
- No sleeps, no network, no real clock. Inject time and I/O.

## Fixtures

```python
import pytest

@pytest.fixture
def config_file(tmp_path):
    path = tmp_path / "app.toml"
    path.write_text(\'name = "demo"\\n\')
    return path

def test_loads_name(config_file):
    assert load_config(config_file).name == "demo"
```

Use `scope="module"` or `"session"` only for expensive, read-only resources.

## Parametrize instead of loops

```python
@pytest.mark.parametrize("raw, expected", [
    ("1", 1),
    (" 42 ", 42),
    ("-7", -7),
])
def test_parse_int(raw, expected):
    assert parse_int(raw) == expected
```

## Exceptions, warnings, logs

```python
def test_rejects_negative():
    with pytest.raises(ValueError, match="must be positive"):
        make_pool(size=-1)

def test_logs_retry(caplog):
    caplog.set_level("WARNING")
    fetch_with_retry(flaky_source())
    assert "retrying" in caplog.text
```

## Patching

Prefer `monkeypatch` over `unittest.mock.patch` for environment and attributes:

```python
def test_reads_token_from_env(monkeypatch):
    monkeypatch.setenv("API_TOKEN", "t0ken")
    assert Client().token == "t0ken"
```

## Checklist before finishing

- [ ] The new test fails without the fix and passes with it.
- [ ] `python -m pytest -q` passes locally.
- [ ] No test depends on the order in which tests run.
'
FOREACH (n IN ['Testing', 'Python'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['python', 'pytest', 'testing'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Test-driven development loop
MERGE (s:Skill {id: 'skill-test-driven-development'})
SET s.name = 'test-driven-development',
    s.title = 'Test-driven development loop',
    s.description = 'Drive a change with the red-green-refactor loop: write one failing test, make it pass with the simplest code, then refactor with the tests green.',
    s.triggers = 'tdd',
    s.user_invocable = 'true',
    s.disable_model_invocation = 'false',
    s.content = '# Test-driven development loop

## The loop

1. **Red** - write the smallest test that expresses the next bit of behaviour. Run it and
   watch it fail *for the expected reason* (an assertion, not an import error).
2. **Green** - write the simplest production code that passes. Hard-coding is allowed\u003B
   the next test will force generalisation.
3. **Refactor** - remove duplication and improve names with all tests green. Run the
   tests after each small step.

Commit at every green step if the project allows small commits.

## Choosing the next test

- Start with the degenerate case (empty input, zero, none).
- Then one simple happy path.
- Then the cases that force a loop or a branch.
- Error handling and boundaries last, but never skipped.

Keep a short todo list of test ideas in a scratch file while you go; do not write them all
at once.

## When the test is hard to write

That is design feedback: the code under test has too many dependencies. Pass collaborators
in as parameters, separate pure logic from I/O, and test the pure part directly.

## Anti-patterns

- Writing many tests before any code: you lose the feedback of each red step.
- Tests that mirror the implementation (asserting on private calls). Test observable
  behaviour through the public interface.
- Skipping the refactor step until "later".
'
FOREACH (n IN ['Testing'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['testing', 'workflow', 'tdd'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Triaging flaky tests
MERGE (s:Skill {id: 'skill-flaky-test-triage'})
SET s.name = 'flaky-test-triage',
    s.title = 'Triaging flaky tests',
    s.description = 'Reproduce, classify and fix intermittently failing tests: ordering dependence, timing, shared state, randomness and resource leaks.',
    s.allowed_tools = 'Read, Grep, Glob, Bash',
    s.content = '# Triaging flaky tests

A flaky test is a bug in the test or in the code. Never "fix" it with a retry alone.

## 1. Reproduce

- Run it in a loop: `for i in $(seq 50); do pytest -q tests/test_x.py::test_y || break; done`
- Run the whole suite in random order (`pytest -p randomly`, `cargo test -- --test-threads=1`
  versus the default, `go test -count=20 -shuffle=on`).
- Stress the machine: run two copies at once or under `taskset -c 0` to shrink timing windows.

## 2. Classify

| Symptom | Usual cause | Fix |
|---|---|---|
| fails only after another test | shared global state, leftover files | isolate with fresh fixtures, tmp dirs |
| fails under load | fixed sleeps, timeouts too tight | wait for a condition, not for time |
| fails on some days/hours | real clock, time zones, DST | inject a clock; use UTC |
| fails on CI only | ports, env vars, locale, CPU count | bind port 0, set env explicitly |
| fails ~1/N | unseeded randomness, hash order | seed and print the seed |
| hangs | deadlock, unclosed resource | add timeouts and thread dumps |

## 3. Fix properly

- Replace `sleep(2)` with polling: check the condition every 50 ms up to a deadline.
- Give each test its own temp directory, database name or port.
- Make asynchronous code observable (events, futures) instead of guessing.

## 4. If you must quarantine

Mark it skipped with a link to an issue and an owner, and keep it out of the blocking
suite for at most one sprint.
'
FOREACH (n IN ['Testing', 'Debugging'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['testing', 'ci', 'debugging'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Writing small, secure Dockerfiles
MERGE (s:Skill {id: 'skill-dockerfile-best-practices'})
SET s.name = 'dockerfile-best-practices',
    s.title = 'Writing small, secure Dockerfiles',
    s.description = 'Build lean, reproducible and secure container images: multi-stage builds, pinned bases, layer caching, non-root users and .dockerignore.',
    s.allowed_tools = ['Read', 'Edit', 'Bash(docker build:*)', 'Bash(docker run:*)'],
    s.user_invocable = false,
    s.content = '# Writing small, secure Dockerfiles

## Checklist

- Pin the base image by version **and** digest: `FROM python:3.12.4-slim@sha256:...`.
- Use a multi-stage build: compilers and dev headers stay in the builder stage.
- Order instructions from least to most frequently changing so layers cache.
- Copy dependency manifests first, install, then copy the source.
- Run as a non-root user with a fixed UID.
- Add a `.dockerignore` (`.git`, `node_modules`, `__pycache__`, `*.env`, build output).
- One process per container; use `exec` form for `CMD`/`ENTRYPOINT` so signals arrive.
- Never bake secrets into layers. Use build secrets (`RUN --mount=type=secret`).

## Example: Python service

```dockerfile
# syntax=docker/dockerfile:1.7
FROM python:3.12-slim AS build
WORKDIR /app
COPY pyproject.toml uv.lock ./
RUN pip install --no-cache-dir uv && uv sync --frozen --no-dev --no-install-project
COPY src ./src
RUN uv sync --frozen --no-dev

FROM python:3.12-slim
RUN useradd --uid 10001 --create-home app
WORKDIR /app
COPY --from=build --chown=app:app /app /app
USER 10001
ENV PATH="/app/.venv/bin:$PATH" PYTHONUNBUFFERED=1
EXPOSE 8080
HEALTHCHECK --interval=30s --timeout=3s CMD ["python", "-c", "import urllib.request as u; u.urlopen(\'http://127.0.0.1:8080/healthz\')"]
CMD ["python", "-m", "myservice"]
```

## Verify

```bash
docker build -t myservice:dev .
docker run --rm myservice:dev id            # uid=10001
docker history myservice:dev                 # look for large layers
docker scout cves myservice:dev || trivy image myservice:dev
```
'
FOREACH (n IN ['Containers', 'DevOps'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['docker', 'security', 'performance'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Local development stacks with Docker Compose
MERGE (s:Skill {id: 'skill-docker-compose-dev'})
SET s.name = 'docker-compose-local-dev',
    s.title = 'Local development stacks with Docker Compose',
    s.description = 'Run an app with its databases and queues locally using Docker Compose: healthchecks, depends_on conditions, volumes, profiles and env files.',
    s.allowed_tools = 'Read, Edit, Bash(docker compose:*)',
    s.content = '# Local development stacks with Docker Compose

## A minimal, reliable `compose.yaml`

```yaml
services:
  app:
    build: .
    env_file: .env.local
    ports: ["127.0.0.1:8080:8080"]
    depends_on:
      db:
        condition: service_healthy
    develop:
      watch:
        - action: sync
          path: ./src
          target: /app/src

  db:
    image: postgres:16
    environment:
      POSTGRES_PASSWORD: dev-only-password
    volumes: ["pgdata:/var/lib/postgresql/data"]
    healthcheck:
      test: ["CMD-SHELL", "pg_isready -U postgres"]
      interval: 2s
      retries: 30

  mailhog:
    image: mailhog/mailhog
    profiles: ["mail"]

volumes:
  pgdata:
```

## Practices

- Bind published ports to `127.0.0.1` so dev services are not exposed on the network.
- Use `depends_on` with `condition: service_healthy`; a started container is not a ready one.
- Keep optional services behind `profiles` (`docker compose --profile mail up`).
- Put developer overrides in `compose.override.yaml` (git-ignored), never in the main file.
- Reset state with `docker compose down -v` (removes named volumes: warn the user first).

## Everyday commands

```bash
docker compose up -d --build
docker compose logs -f app
docker compose exec db psql -U postgres
docker compose watch          # live sync of source changes
docker compose down
```
'
FOREACH (n IN ['Containers', 'DevOps'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['docker', 'compose', 'local-dev'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Packaging a Python project with pyproject.toml
MERGE (s:Skill {id: 'skill-python-packaging'})
SET s.name = 'python-packaging-pyproject',
    s.title = 'Packaging a Python project with pyproject.toml',
    s.description = 'Set up a modern Python package: pyproject.toml metadata, src layout, dependency groups, entry points, version pinning with a lock file and building wheels.',
    s.allowed_tools = ['Read', 'Edit', 'Bash(uv:*)', 'Bash(python -m build:*)'],
    s.content = '# Packaging a Python project with pyproject.toml

## Layout

```
pyproject.toml
src/mytool/__init__.py
src/mytool/cli.py
tests/
```

The `src/` layout stops tests from importing the work tree by accident.

## pyproject.toml

```toml
[build-system]
requires = ["hatchling>=1.24"]
build-backend = "hatchling.build"

[project]
name = "mytool"
version = "0.3.0"
description = "Does one thing well"
readme = "README.md"
requires-python = ">=3.10"
license = "MIT"
dependencies = [
  "httpx>=0.27,<1",
  "rich>=13",
]

[project.optional-dependencies]
yaml = ["pyyaml>=6"]

[project.scripts]
mytool = "mytool.cli:main"

[dependency-groups]
dev = ["pytest>=8", "ruff>=0.5", "mypy>=1.10"]
```

## Dependencies

- Libraries: declare **ranges** (`>=x,<y`), never exact pins.
- Applications: keep ranges in `pyproject.toml` and exact versions in a lock file
  (`uv lock`, `pip-compile`), committed to the repository.
- Keep dev tools in a dependency group, not in `dependencies`.

## Build and check

```bash
uv build                       # or: python -m build
python -m twine check dist/*
pip install dist/mytool-0.3.0-py3-none-any.whl && mytool --help
```

## Common mistakes

- Importing the package in `setup`-time code to read `__version__`: use static metadata
  or `importlib.metadata.version("mytool")` at run time.
- Forgetting package data: with hatchling, files under the package dir are included\u003B
  check the wheel with `unzip -l dist/*.whl`.
'
FOREACH (n IN ['Python'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['python', 'packaging', 'tooling'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Adding type hints and running mypy
MERGE (s:Skill {id: 'skill-python-type-hints'})
SET s.name = 'python-type-hints',
    s.title = 'Adding type hints and running mypy',
    s.description = 'Introduce type hints into a Python codebase step by step, use Protocols, TypedDict and generics well, and keep mypy strict on new code.',
    s.allowed_tools = 'Read, Edit, Bash(mypy:*)',
    s.model = 'sonnet',
    s.content = '# Adding type hints and running mypy

## Strategy for an existing codebase

1. Add `mypy` with a permissive base config, then turn on strictness per package:

```toml
[tool.mypy]
python_version = "3.12"
warn_unused_ignores = true
warn_redundant_casts = true

[[tool.mypy.overrides]]
module = "myapp.core.*"
strict = true
```

2. Type the leaves first (utilities, data models), then the callers.
3. Annotate every public function signature; local variables rarely need annotations.

## Idioms

```python
from collections.abc import Iterable, Mapping
from typing import Protocol, TypedDict

class SupportsClose(Protocol):
    def close(self) -> None: ...

class UserRow(TypedDict):
    id: int
    email: str
    nickname: str | None

def first_emails(rows: Iterable[UserRow], n: int = 10) -> list[str]:
    return [r["email"] for r in rows][:n]

def merge(a: Mapping[str, int], b: Mapping[str, int]) -> dict[str, int]:
    return {**a, **b}
```

- Accept abstract types (`Iterable`, `Mapping`), return concrete ones (`list`, `dict`).
- Use `X | None` instead of `Optional[X]` on Python 3.10+.
- Prefer `Protocol` to inheritance for "anything with a `.close()`".
- Use `typing.assert_never` in `match` statements to make exhaustiveness checked.

## Ignores

Every `# type: ignore` gets an error code and a reason:
`# type: ignore[attr-defined]  # set dynamically by the plugin loader`.
'
FOREACH (n IN ['Python'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['python', 'typing', 'static-analysis'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Correct asyncio patterns
MERGE (s:Skill {id: 'skill-python-asyncio'})
SET s.name = 'python-asyncio-patterns',
    s.title = 'Correct asyncio patterns',
    s.description = 'Write correct asynchronous Python: task groups, timeouts, cancellation, bounded concurrency with semaphores, and never blocking the event loop.',
    s.content = '# Correct asyncio patterns

## Structured concurrency

Use `asyncio.TaskGroup` (3.11+) so that a failing task cancels its siblings and no task is
leaked:

```python
import asyncio

async def fetch_all(client, urls):
    results = {}
    async with asyncio.TaskGroup() as tg:
        for url in urls:
            tg.create_task(_fetch_into(client, url, results))
    return results
```

## Bounded concurrency

```python
sem = asyncio.Semaphore(10)

async def _fetch_into(client, url, out):
    async with sem:
        async with asyncio.timeout(15):
            resp = await client.get(url)
            out[url] = resp.status_code
```

## Rules

- Never call blocking functions (`time.sleep`, `requests.get`, heavy CPU work) inside a
  coroutine. Use `await asyncio.sleep`, an async client, or `await asyncio.to_thread(fn)`.
- Always put a timeout on network awaits.
- Do not swallow `asyncio.CancelledError`; if you catch it for cleanup, re-raise it.
- Keep references to tasks created with `create_task` outside a TaskGroup, or they may be
  garbage-collected mid-flight.
- One event loop per thread; start it once with `asyncio.run(main())`.

## Debugging

Run with `PYTHONASYNCIODEBUG=1` to get warnings for slow callbacks (>100 ms) and
never-awaited coroutines.
'
FOREACH (n IN ['Python'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['python', 'asyncio', 'concurrency'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Error handling in Rust
MERGE (s:Skill {id: 'skill-rust-error-handling'})
SET s.name = 'rust-error-handling',
    s.title = 'Error handling in Rust',
    s.description = 'Design Rust error types: thiserror for libraries, anyhow for applications, the ? operator, adding context, and when panicking is acceptable.',
    s.allowed_tools = ['Read', 'Edit', 'Bash(cargo check:*)', 'Bash(cargo test:*)', 'Bash(cargo clippy:*)'],
    s.user_invocable = true,
    s.content = '# Error handling in Rust

## Libraries: typed errors with `thiserror`

```rust
use thiserror::Error\u003B

#[derive(Debug, Error)]
pub enum ConfigError {
    #[error("config file {path} not found")]
    NotFound { path: String },
    #[error("invalid value for {key}: {reason}")]
    Invalid { key: String, reason: String },
    #[error(transparent)]
    Io(#[from] std::io::Error),
}
```

Callers can `match` on variants. Keep variants about *what went wrong for the caller*,
not about which internal function failed.

## Applications: `anyhow` with context

```rust
use anyhow::{Context, Result}\u003B

fn load(path: &std::path::Path) -> Result<Config> {
    let text = std::fs::read_to_string(path)
        .with_context(|| format!("reading {}", path.display()))?\u003B
    let cfg = toml::from_str(&text).context("parsing config")?\u003B
    Ok(cfg)
}
```

Print errors with `{:#}` (one line with causes) or `{:?}` (with backtrace when enabled).

## Rules

- Use `?` to propagate; add context at boundaries where the path or input is known.
- `unwrap()` only in tests and for invariants that cannot fail; prefer `expect("why")`.
- Do not return `Box<dyn Error>` from a public library API: callers cannot match on it.
- Do not panic across FFI boundaries; catch with `std::panic::catch_unwind`.
- Make `main` return `anyhow::Result<()>` so errors print with their chain.
'
FOREACH (n IN ['Rust'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['rust', 'errors', 'api-design'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Working with Rust ownership and borrowing
MERGE (s:Skill {id: 'skill-rust-ownership'})
SET s.name = 'rust-ownership-borrowing',
    s.title = 'Working with Rust ownership and borrowing',
    s.description = 'Resolve borrow-checker errors idiomatically: when to borrow, clone, use Rc/Arc, interior mutability, and how to structure data to avoid fights with lifetimes.',
    s.content = '# Working with Rust ownership and borrowing

## Reading the error

- E0502/E0499 (cannot borrow as mutable because it is also borrowed): a shared borrow is
  still alive. Shorten it: finish using the reference before mutating, or copy out the
  value you need.
- E0505 (move out while borrowed): clone before the borrow, or restructure.
- E0597 (does not live long enough): the referent is dropped first. Return owned data
  instead of references to locals.

## Decision guide

| Need | Use |
|---|---|
| read-only access for a call | `&T` |
| modify in place | `&mut T` |
| take ownership, caller is done with it | `T` |
| several owners, one thread | `Rc<T>` (+ `RefCell<T>` to mutate) |
| several owners, several threads | `Arc<T>` (+ `Mutex<T>` or `RwLock<T>`) |
| cheap copy of small data | `#[derive(Clone, Copy)]` |

## Idioms that avoid fights

- Accept `&str` and `&[T]` in parameters rather than `&String` and `&Vec<T>`.
- Use indices or ids into a `Vec` instead of references between elements (graphs, trees).
- Split a struct borrow: borrow fields separately rather than the whole `self`.
- Use `std::mem::take` or `Option::take` to move a value out of a `&mut` field.
- `clone()` is fine for small data or outside hot loops; measure before optimising.

## Lifetimes in signatures

Annotate only when the compiler asks. `fn longest<\'a>(a: &\'a str, b: &\'a str) -> &\'a str`
means the result lives no longer than the shorter of the two inputs.
'
FOREACH (n IN ['Rust'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['rust', 'memory', 'lifetimes'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Designing React components
MERGE (s:Skill {id: 'skill-react-component-design'})
SET s.name = 'react-component-design',
    s.title = 'Designing React components',
    s.description = 'Build React components that are easy to reuse and test: small props surfaces, composition over configuration, controlled inputs and accessible markup.',
    s.allowed_tools = 'Read, Edit, Glob, Grep',
    s.user_invocable = true,
    s.content = '# Designing React components

## Principles

- A component does one job. If its props list needs comments to explain combinations,
  split it.
- Prefer **composition**: accept `children` or render slots instead of a dozen boolean
  flags.
- Keep state as low as possible and lift it only when two siblings need it.
- Derive values during render; do not copy props into state.

## Typed props

```tsx
type ButtonProps = React.ComponentPropsWithoutRef<"button"> & {
  variant?: "primary" | "secondary"
  loading?: boolean
}

export function Button({ variant = "primary", loading = false, children, ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      className={`btn btn-${variant}`}
      aria-busy={loading}
      disabled={loading || rest.disabled}
    >
      {loading ? <Spinner aria-hidden /> : null}
      {children}
    </button>
  )
}
```

## Controlled inputs

```tsx
function SearchBox({ value, onChange }: { value: string, onChange: (v: string) => void }) {
  return (
    <label>
      Search
      <input type="search" value={value} onChange={(e) => onChange(e.target.value)} />
    </label>
  )
}
```

## Accessibility basics

- Use real elements (`button`, `a`, `label`) before reaching for ARIA.
- Every interactive element is reachable by keyboard and has a visible focus style.
- Images have `alt`; decorative icons get `aria-hidden`.

## Testing

Test with React Testing Library through roles and labels:
`screen.getByRole("button", { name: /save/i })`, never by class names.
'
FOREACH (n IN ['Frontend'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['react', 'typescript', 'ui'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Avoiding React hooks pitfalls
MERGE (s:Skill {id: 'skill-react-hooks-pitfalls'})
SET s.name = 'react-hooks-pitfalls',
    s.title = 'Avoiding React hooks pitfalls',
    s.description = 'Fix common useEffect and useState mistakes: stale closures, missing dependencies, effects that should be event handlers, race conditions and memoisation misuse.',
    s.disable_model_invocation = false,
    s.content = '# Avoiding React hooks pitfalls

## You might not need an effect

- Data derived from props or state: compute it during render.
- Reacting to a user action: do it in the event handler, not in an effect watching state.
- Resetting state when a prop changes: give the component a `key`.

## Dependencies

Keep the `react-hooks/exhaustive-deps` lint rule on. If listing a dependency causes a
loop, the fix is to move the object or function inside the effect or memoise it, not to
silence the rule.

## Race conditions when fetching

```tsx
useEffect(() => {
  const controller = new AbortController()
  fetch(`/api/users/${id}`, { signal: controller.signal })
    .then((r) => r.json())
    .then(setUser)
    .catch((e) => { if (e.name !== "AbortError") setError(e) })
  return () => controller.abort()
}, [id])
```

Better still, use a data library (TanStack Query, SWR) that handles caching and races.

## Stale closures

A callback created in an earlier render sees earlier state. Use the updater form:
`setCount((c) => c + 1)` instead of `setCount(count + 1)` inside intervals and timeouts.

## Memoisation

`useMemo` and `useCallback` are for expensive computations and for values passed to
memoised children. Wrapping everything adds cost and hides real problems; profile first
with the React DevTools profiler.
'
FOREACH (n IN ['Frontend'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['react', 'hooks', 'debugging'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Migrating to TypeScript strict mode
MERGE (s:Skill {id: 'skill-typescript-strict'})
SET s.name = 'typescript-strict-mode',
    s.title = 'Migrating to TypeScript strict mode',
    s.description = 'Turn on strict TypeScript incrementally, fix null and any errors with narrowing and type guards instead of assertions, and keep the build green.',
    s.allowed_tools = ['Read', 'Edit', 'Bash(npx tsc:*)'],
    s.content = '# Migrating to TypeScript strict mode

## Plan

1. Enable flags one at a time in `tsconfig.json`: `noImplicitAny`, then `strictNullChecks`,
   then the rest of `strict`, then `noUncheckedIndexedAccess`.
2. Run `npx tsc --noEmit` and fix errors directory by directory.
3. Use `// @ts-expect-error reason` for the rest, never `@ts-ignore`, so the comment
   fails once the error is gone.

## Narrowing instead of assertions

```ts
function isUser(x: unknown): x is User {
  return typeof x === "object" && x !== null && "id" in x && "email" in x
}

const data: unknown = await res.json()
if (!isUser(data)) throw new Error("unexpected payload")
data.email // typed
```

- Replace `foo!.bar` with an explicit check or an early return.
- Replace `as any` with `unknown` plus a guard, or a schema validator (zod, valibot).
- Discriminated unions with a `kind` field plus `switch` give exhaustive checks:

```ts
function area(s: Shape): number {
  switch (s.kind) {
    case "circle": return Math.PI * s.r ** 2
    case "rect": return s.w * s.h
    default: { const never: never = s; return never }
  }
}
```

## Do not

- Do not widen a type to make an error go away.
- Do not turn strict off for a folder "temporarily" without an issue to track it.
'
FOREACH (n IN ['Frontend'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['typescript', 'static-analysis', 'migration'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Optimising slow SQL queries
MERGE (s:Skill {id: 'skill-sql-query-optimization'})
SET s.name = 'sql-query-optimization',
    s.title = 'Optimising slow SQL queries',
    s.description = 'Diagnose and speed up slow SQL queries with EXPLAIN ANALYZE, the right indexes, sargable predicates, and fixing N+1 query patterns.',
    s.allowed_tools = 'Read, Grep, Bash(psql:*)',
    s.user_invocable = true,
    s.content = '# Optimising slow SQL queries

## 1. Measure

```sql
EXPLAIN (ANALYZE, BUFFERS, FORMAT TEXT)
SELECT o.id, o.total
FROM orders o
WHERE o.customer_id = 42 AND o.created_at >= now() - interval \'30 days\'
ORDER BY o.created_at DESC
LIMIT 20
```

Look for: `Seq Scan` on large tables, large gaps between estimated and actual rows,
`Sort` spilling to disk, and nested loops with high loop counts.

## 2. Index for the query

- Equality columns first, then the range or sort column:
  `CREATE INDEX CONCURRENTLY orders_customer_created ON orders (customer_id, created_at DESC)`
- Covering index to avoid heap lookups: `INCLUDE (total)`.
- Partial index for hot subsets: `WHERE status = \'open\'`.
- Every index slows writes; drop unused ones (`pg_stat_user_indexes.idx_scan = 0`).

## 3. Make predicates sargable

| Slow | Fast |
|---|---|
| `WHERE date(created_at) = \'2024-05-01\'` | `WHERE created_at >= \'2024-05-01\' AND created_at < \'2024-05-02\'` |
| `WHERE lower(email) = \'a@b.c\'` | an expression index on `lower(email)` |
| `WHERE id::text = \'42\'` | compare with the column\'s own type |
| `OFFSET 100000` | keyset pagination: `WHERE (created_at, id) < ($1, $2)` |

## 4. N+1 queries

If the application issues one query per row of a previous result, batch it:
`WHERE id = ANY($1)` or a join, or the ORM\'s eager loading (`select_related`,
`includes`, `joinedload`).

## 5. Keep statistics fresh

`ANALYZE orders` after bulk loads. Raise `default_statistics_target` for skewed columns.
'
FOREACH (n IN ['Databases'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['sql', 'postgres', 'performance'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Safe schema migrations on live databases
MERGE (s:Skill {id: 'skill-sql-migrations'})
SET s.name = 'safe-database-migrations',
    s.title = 'Safe schema migrations on live databases',
    s.description = 'Change database schemas without downtime: expand-and-contract, backfills in batches, concurrent index builds, lock timeouts and reversible migrations.',
    s.allowed_tools = ['Read', 'Edit', 'Grep'],
    s.disable_model_invocation = true,
    s.argument_hint = '<migration-file>',
    s.content = '# Safe schema migrations on live databases

## Expand and contract

Never rename or drop something the running code still uses. Ship in steps:

1. **Expand**: add the new column/table (nullable, no default rewrite).
2. Deploy code that writes both old and new.
3. **Backfill** in batches.
4. Deploy code that reads the new one.
5. **Contract**: drop the old column in a later release.

## PostgreSQL specifics

```sql
SET lock_timeout = \'3s\'\u003B
SET statement_timeout = \'15min\'\u003B

ALTER TABLE users ADD COLUMN display_name text;          -- instant
CREATE INDEX CONCURRENTLY users_display_name ON users (display_name)\u003B
ALTER TABLE users ADD CONSTRAINT users_dn_len CHECK (length(display_name) < 200) NOT VALID\u003B
ALTER TABLE users VALIDATE CONSTRAINT users_dn_len;      -- no long exclusive lock
```

- `CREATE INDEX CONCURRENTLY` cannot run inside a transaction block.
- Adding `NOT NULL` to a big table: add a `CHECK (col IS NOT NULL) NOT VALID`, validate it,
  then set `NOT NULL` (PostgreSQL 12+ uses the validated check).
- Changing a column type usually rewrites the table: add a new column instead.

## Backfill in batches

```sql
UPDATE users SET display_name = name
WHERE id IN (SELECT id FROM users WHERE display_name IS NULL LIMIT 5000)
```

Repeat until zero rows, with a short pause between batches to let replicas keep up.

## Review checklist

- [ ] Each migration is reversible or explicitly marked irreversible.
- [ ] No exclusive lock on a hot table for more than a few seconds.
- [ ] Tested against a copy of production-sized data.
'
FOREACH (n IN ['Databases', 'DevOps'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['sql', 'migrations', 'postgres', 'reliability'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Writing efficient Cypher for Neo4j
MERGE (s:Skill {id: 'skill-cypher-queries'})
SET s.name = 'neo4j-cypher-queries',
    s.title = 'Writing efficient Cypher for Neo4j',
    s.description = 'Write correct and fast Cypher: parameters instead of string building, MERGE semantics, indexes and constraints, PROFILE, and batching large writes.',
    s.triggers = ['cypher', 'neo4j', 'graph query'],
    s.allowed_tools = 'Read, Grep, Bash(cypher-shell:*)',
    s.content = '# Writing efficient Cypher for Neo4j

## Always use parameters

```cypher
MATCH (p:Person {email: $email})-[:WORKS_AT]->(c:Company)
RETURN c.name AS company
```

Parameters prevent injection and let Neo4j cache the plan. Never concatenate user input
into a query string.

## MERGE carefully

`MERGE` matches or creates the **whole pattern**. Merge nodes on their key first, then
the relationship:

```cypher
MERGE (a:Person {id: $a})
MERGE (b:Person {id: $b})
MERGE (a)-[:KNOWS]->(b)
```

Back keys with constraints: `CREATE CONSTRAINT person_id IF NOT EXISTS FOR (p:Person) REQUIRE p.id IS UNIQUE`.

## Indexes

- Range indexes for equality and ranges on properties you look up by.
- Fulltext indexes for text search: `CALL db.index.fulltext.queryNodes(\'idx\', $q)`.
- Vector indexes for embeddings: `CALL db.index.vector.queryNodes(\'idx\', $k, $vector)`.
- Wait for new indexes with `CALL db.awaitIndexes()` before relying on them.

## Profile

Prefix with `PROFILE` and look for `AllNodesScan`, `CartesianProduct` and high db hits.
Start patterns from the most selective, indexed node.

## Large writes

```cypher
UNWIND $rows AS row
CALL (row) {
  MERGE (p:Product {sku: row.sku})
  SET p += row.props
} IN TRANSACTIONS OF 1000 ROWS
```

## Pitfalls

- `OPTIONAL MATCH` followed by `WHERE` filters the optional part, not the row.
- Variable-length paths without an upper bound (`[:KNOWS*]`) can explode; set one.
- Aggregations group by every non-aggregated column in `RETURN`.
'
FOREACH (n IN ['Databases'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['neo4j', 'cypher', 'graph', 'performance'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Security-focused code review
MERGE (s:Skill {id: 'skill-security-code-review'})
SET s.name = 'security-code-review',
    s.title = 'Security-focused code review',
    s.description = 'Review a change for security issues: injection, authentication and authorisation gaps, secrets, unsafe deserialisation, SSRF, path traversal and insecure defaults.',
    s.allowed_tools = ['Read', 'Grep', 'Glob'],
    s.user_invocable = 'true',
    s.disable_model_invocation = 'true',
    s.context = 'fork',
    s.agent = 'Explore',
    s.content = '# Security-focused code review

Read the diff with an attacker\'s eyes: for every input, ask where it comes from and where it
ends up.

## Checklist

**Injection**
- SQL, Cypher, LDAP, shell: only parameterised queries and argument arrays, never string
  building. Flag `os.system`, `subprocess(..., shell=True)`, `eval`, `exec`.
- HTML output escaped by the template engine; no `dangerouslySetInnerHTML` or `|safe`
  on user data.

**Authentication and authorisation**
- Every new endpoint checks *who* the caller is and *whether* they may touch this
  object (IDOR: `/invoices/{id}` must check ownership).
- Authorisation on the server, never only hidden in the UI.

**Secrets**
- No keys, tokens or passwords in code, tests, fixtures or logs.
- Secrets come from the environment or a secret manager and are not echoed in errors.

**Files and URLs**
- Paths built from input are normalised and checked to stay under a base directory.
- Outbound requests to user-supplied URLs are restricted (SSRF): block private ranges,
  `file://`, cloud metadata addresses.

**Data handling**
- No unsafe deserialisation (`pickle`, Java serialisation, YAML `load` without SafeLoader)
  of untrusted data.
- Cryptography from a vetted library; no homemade hashing; passwords with argon2/bcrypt.
- Random tokens from a CSPRNG (`secrets`, `crypto.randomBytes`).

**Defaults and dependencies**
- Debug modes, permissive CORS (`*` with credentials), disabled TLS verification.
- New dependencies: maintained, pinned, no known CVEs.

## Reporting

For each finding give: location, impact, a concrete exploit scenario, severity
(critical/high/medium/low) and a suggested fix. Separate confirmed issues from questions.
'
FOREACH (n IN ['Security', 'Code Review'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['security', 'code-review', 'owasp'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Handling secrets in repositories and CI
MERGE (s:Skill {id: 'skill-secrets-handling'})
SET s.name = 'secrets-handling',
    s.title = 'Handling secrets in repositories and CI',
    s.description = 'Keep credentials out of source control: environment variables, secret managers, pre-commit scanning, and what to do after a secret was committed.',
    s.allowed_tools = 'Read, Grep, Bash(git log:*), Bash(gitleaks:*)',
    s.hooks = '{"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "scripts/check-no-secrets.sh", "timeout": 10}]}]}',
    s.content = '# Handling secrets in repositories and CI

## Where secrets live

- Local development: a git-ignored `.env` file loaded by the app; commit a `.env.example`
  with placeholder values.
- CI: the CI system\'s encrypted secrets, exposed only to the jobs that need them, never to
  pull requests from forks.
- Production: a secret manager (Vault, AWS Secrets Manager, GCP Secret Manager, SOPS-encrypted
  files), injected at run time.

## Prevent leaks

```bash
gitleaks detect --source . --redact        # scan the working tree and history
gitleaks protect --staged                  # as a pre-commit hook
```

- Never print secrets in logs; mask them in error messages.
- Do not pass secrets as command-line arguments (visible in `ps`); use env or files with
  mode 600.

## A secret was committed

1. **Revoke and rotate it first.** Rewriting history does not un-leak it: forks, caches and
   clones already have it.
2. Remove it from the code and load it from the environment.
3. Optionally purge history with `git filter-repo --replace-text` and force-push, then ask
   collaborators to re-clone.
4. Check the provider\'s audit logs for use of the leaked credential.
5. Write down what happened and add a scanner to CI so it cannot recur.
'
FOREACH (n IN ['Security', 'DevOps'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['security', 'secrets', 'ci'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Auditing dependencies for vulnerabilities
MERGE (s:Skill {id: 'skill-dependency-audit'})
SET s.name = 'dependency-vulnerability-audit',
    s.title = 'Auditing dependencies for vulnerabilities',
    s.description = 'Find and fix vulnerable third-party packages with npm audit, pip-audit, cargo audit and osv-scanner, and decide between upgrading, patching and accepting risk.',
    s.allowed_tools = ['Read', 'Bash(npm audit:*)', 'Bash(pip-audit:*)', 'Bash(cargo audit:*)', 'Bash(osv-scanner:*)'],
    s.user_invocable = false,
    s.content = '# Auditing dependencies for vulnerabilities

## Scan

| Ecosystem | Command |
|---|---|
| npm / pnpm | `npm audit --omit=dev` / `pnpm audit --prod` |
| Python | `pip-audit -r requirements.txt` |
| Rust | `cargo audit` |
| Go | `govulncheck ./...` |
| Anything with a lock file | `osv-scanner --lockfile=<file>` |

Scan the **lock file**, not the manifest: that is what actually gets installed.

## Triage each finding

1. Is the vulnerable code reachable from our use? (`govulncheck` tells you; for others,
   read the advisory and grep for the affected API.)
2. Is it a runtime or only a dev/build dependency?
3. Is there a fixed version in the same major line?

## Fix

- Upgrade the direct dependency that pulls in the vulnerable version.
- If only a transitive dependency is affected, use overrides (`overrides` in npm,
  `[patch]` in Cargo, a constraint file in pip) and add a comment with the advisory id.
- If no fix exists and the code is unreachable, record an explicit, dated exception with
  the advisory id, and revisit it.

## Keep it continuous

Run the audit in CI on every pull request and on a weekly schedule, and enable automated
update PRs (Dependabot, Renovate) with grouped minor updates.
'
FOREACH (n IN ['Security'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['security', 'dependencies', 'supply-chain'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Designing REST APIs
MERGE (s:Skill {id: 'skill-rest-api-design'})
SET s.name = 'rest-api-design',
    s.title = 'Designing REST APIs',
    s.description = 'Design consistent HTTP APIs: resource naming, methods and status codes, pagination, filtering, idempotency keys, versioning and error bodies.',
    s.allowed_tools = 'Read, Edit, Grep',
    s.user_invocable = true,
    s.content = '# Designing REST APIs

## Resources and methods

- Plural nouns, no verbs: `GET /orders`, `GET /orders/{id}`, `POST /orders`.
- Sub-resources for ownership: `GET /customers/{id}/orders`.
- Actions that are not CRUD become resources: `POST /orders/{id}/cancellations`.

| Method | Meaning | Idempotent | Success |
|---|---|---|---|
| GET | read | yes | 200 |
| POST | create / action | no (unless keyed) | 201 + `Location`, or 202 |
| PUT | replace | yes | 200 / 204 |
| PATCH | partial update | should be | 200 |
| DELETE | remove | yes | 204 |

## Errors

Use status codes correctly (400 invalid input, 401 not authenticated, 403 not allowed,
404 not found, 409 conflict, 422 semantic validation, 429 rate limited) and one error
body format, for example RFC 9457 problem details:

```json
{
  "type": "https://api.example.com/problems/insufficient-funds",
  "title": "Insufficient funds",
  "status": 409,
  "detail": "Balance 30.00 is below the 50.00 required.",
  "instance": "/payments/8f2c"
}
```

## Lists

- Cursor pagination: `GET /orders?limit=50&cursor=eyJpZCI6...` returning `next_cursor`.
- Filtering with plain query parameters: `?status=open&created_after=2024-01-01`.
- Stable default ordering.

## Reliability

- Accept an `Idempotency-Key` header on POSTs that create money-moving or expensive resources.
- Support `ETag` / `If-Match` for optimistic concurrency on updates.

## Versioning

Additive changes need no new version. For breaking changes, version in the path
(`/v2/`) or a header, run both, and publish a deprecation date (`Deprecation` and
`Sunset` headers).

## Document

Write the OpenAPI description alongside the code and lint it (Spectral) in CI.
'
FOREACH (n IN ['API Design'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['api', 'http', 'rest'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Designing GraphQL schemas
MERGE (s:Skill {id: 'skill-graphql-schema'})
SET s.name = 'graphql-schema-design',
    s.title = 'Designing GraphQL schemas',
    s.description = 'Shape GraphQL schemas that evolve well: nullability, connections for pagination, input types, mutation payloads, and avoiding N+1 with dataloaders.',
    s.content = '# Designing GraphQL schemas

## Naming and shape

- Types in `PascalCase`, fields in `camelCase`, enums in `SCREAMING_SNAKE_CASE`.
- Model the domain, not the database tables.
- Make fields nullable unless you can guarantee them forever; a non-null field that fails
  nulls its whole parent.

## Pagination with connections

```graphql
type Query {
  projects(first: Int = 20, after: String, filter: ProjectFilter): ProjectConnection!
}

type ProjectConnection {
  edges: [ProjectEdge!]!
  pageInfo: PageInfo!
}

type ProjectEdge {
  cursor: String!
  node: Project!
}
```

## Mutations

One input type and one payload type per mutation, so both can grow:

```graphql
type Mutation {
  renameProject(input: RenameProjectInput!): RenameProjectPayload!
}

input RenameProjectInput { id: ID!, name: String! }

type RenameProjectPayload {
  project: Project
  errors: [UserError!]!
}
```

Return expected business errors in `errors`; reserve top-level GraphQL errors for bugs and
outages.

## Performance

- Batch per-field loads with a DataLoader per request to avoid N+1 queries.
- Limit query depth and cost; persisted queries for public clients.

## Evolution

Never remove or retype a field in place. Add the new field, mark the old one
`@deprecated(reason: "Use fullName")`, watch usage, then remove.
'
FOREACH (n IN ['API Design'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['api', 'graphql'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Structured logging that helps in production
MERGE (s:Skill {id: 'skill-structured-logging'})
SET s.name = 'structured-logging',
    s.title = 'Structured logging that helps in production',
    s.description = 'Emit useful structured logs: JSON fields, levels with clear meaning, correlation ids, no secrets or personal data, and logging errors with context once.',
    s.allowed_tools = ['Read', 'Edit', 'Grep'],
    s.user_invocable = true,
    s.disable_model_invocation = false,
    s.content = '# Structured logging that helps in production

## Levels

| Level | Use for | Someone acts on it? |
|---|---|---|
| ERROR | a request or job failed and was not recovered | yes, soon |
| WARN | something unexpected, handled, may need attention | maybe |
| INFO | lifecycle events: start, stop, config loaded, job done | no |
| DEBUG | detail for developers, off in production | no |

## Structure

Log events with fields, not sentences with values pasted in:

```python
log.info("order.created", order_id=order.id, customer_id=c.id, total_cents=order.total)
```

```json
{"ts":"2024-05-01T12:00:03.120Z","level":"info","event":"order.created","order_id":"o_91","customer_id":"c_7","total_cents":4599,"trace_id":"4bf92f3577b34da6"}
```

- Stable event names; fields in `snake_case`; units in the field name (`_ms`, `_bytes`).
- Add a request or trace id to every line (context variables / MDC), so one request can be
  followed across services.

## Errors

- Log an error **once**, where it is handled, with the stack trace and the inputs that
  matter. Do not log and re-throw at every layer.
- Include what was being attempted: `"event":"payment.capture_failed","provider":"stripe","attempt":3`.

## Never log

Passwords, tokens, API keys, full card numbers, session cookies, or personal data beyond
what policy allows. Redact in the logger configuration, not by hoping callers remember.

## Cost

Logging in hot loops costs CPU and money. Sample high-volume debug events and use metrics
for counts and latencies.
'
FOREACH (n IN ['Observability'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['logging', 'observability', 'operations'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Reliable GitHub Actions CI pipelines
MERGE (s:Skill {id: 'skill-github-actions-ci'})
SET s.name = 'github-actions-ci',
    s.title = 'Reliable GitHub Actions CI pipelines',
    s.description = 'Write fast, secure GitHub Actions workflows: matrix builds, dependency caching, least-privilege tokens, pinned actions and concurrency groups.',
    s.allowed_tools = 'Read, Edit, Glob',
    s.content = '# Reliable GitHub Actions CI pipelines

## A solid baseline

```yaml
name: ci
on:
  pull_request:
  push:
    branches: [main]

permissions:
  contents: read

concurrency:
  group: ci-${{ github.ref }}
  cancel-in-progress: true

jobs:
  test:
    runs-on: ubuntu-24.04
    timeout-minutes: 20
    strategy:
      fail-fast: false
      matrix:
        python: ["3.11", "3.12"]
    steps:
      - uses: actions/checkout@11bd71901bbe5b1630ceea73d27597364c9af683  # v4.2.2
      - uses: actions/setup-python@0b93645e9fea7318ecaed2b359559ac225c90a2b  # v5.3.0
        with:
          python-version: ${{ matrix.python }}
          cache: pip
      - run: pip install -r requirements-dev.txt
      - run: python -m pytest -q
```

## Security

- Set `permissions` at the top to the minimum; grant `write` per job only when needed.
- Pin third-party actions to a full commit SHA (comment the version).
- Do not use `pull_request_target` with a checkout of the PR head unless you know exactly why.
- Never interpolate untrusted input (`${{ github.event.pull_request.title }}`) directly in
  `run:`; pass it through `env:` and quote it.

## Speed

- Cache dependencies keyed on the lock file hash.
- Split slow suites into parallel jobs; use `needs:` only for real ordering.
- `timeout-minutes` on every job so a hang does not burn six hours.

## Debugging

Re-run with debug logging (`ACTIONS_STEP_DEBUG=true` secret) and reproduce locally with
`act` when possible.
'
FOREACH (n IN ['CI/CD', 'DevOps'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['ci', 'github-actions', 'security'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Speeding up CI with caching
MERGE (s:Skill {id: 'skill-ci-build-caching'})
SET s.name = 'ci-build-caching',
    s.title = 'Speeding up CI with caching',
    s.description = 'Cut CI time with correct caches: keys from lock files, restore keys, compiler caches like ccache and sccache, and Docker layer caching.',
    s.allowed_tools = ['Read', 'Edit'],
    s.content = '# Speeding up CI with caching

## What to cache

| Cache | Key on | Example path |
|---|---|---|
| package downloads | lock file hash | `~/.cache/pip`, `~/.npm`, `~/.cargo/registry` |
| compiler output | compiler + flags + sources (handled by the tool) | ccache / sccache dir |
| Docker layers | Dockerfile + context | registry cache (`type=registry`) or `type=gha` |
| test data | data version | downloaded fixtures |

Do not cache `node_modules` or virtualenvs across different OS images or language versions.

## GitHub Actions example

```yaml
- uses: actions/cache@v4
  with:
    path: ~/.cache/ccache
    key: ccache-${{ runner.os }}-${{ hashFiles(\'**/CMakeLists.txt\') }}-${{ github.sha }}
    restore-keys: |
      ccache-${{ runner.os }}-${{ hashFiles(\'**/CMakeLists.txt\') }}-
      ccache-${{ runner.os }}-
- run: cmake -B build -DCMAKE_CXX_COMPILER_LAUNCHER=ccache && cmake --build build
- run: ccache --show-stats
```

## Rules

- A cache must never change results, only speed. If a clean build and a cached build
  differ, the key is missing an input.
- Measure: record job duration before and after; remove caches that do not pay off
  (restoring a 2 GB cache can be slower than rebuilding).
- Bound cache size (`ccache -M 500M`) and let old entries expire.
'
FOREACH (n IN ['CI/CD'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['ci', 'performance', 'caching'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Structuring modern CMake projects
MERGE (s:Skill {id: 'skill-cmake-projects'})
SET s.name = 'cmake-modern-projects',
    s.title = 'Structuring modern CMake projects',
    s.description = 'Organise C++ builds with target-based CMake: per-target properties, visibility keywords, presets, FetchContent or find_package, and install/export rules.',
    s.allowed_tools = 'Read, Edit, Bash(cmake:*), Bash(ctest:*)',
    s.argument_hint = '[target]',
    s.content = '# Structuring modern CMake projects

## Think in targets

```cmake
cmake_minimum_required(VERSION 3.24)
project(shapes LANGUAGES CXX)

add_library(shapes src/circle.cpp src/rect.cpp)
target_compile_features(shapes PUBLIC cxx_std_20)
target_include_directories(shapes PUBLIC include)
target_compile_options(shapes PRIVATE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic>)

add_executable(shapes-cli app/main.cpp)
target_link_libraries(shapes-cli PRIVATE shapes)
```

- `PUBLIC`: needed by this target and its users; `PRIVATE`: only this target\u003B
  `INTERFACE`: only users.
- Never use `include_directories()`, `add_definitions()` or `link_libraries()` at directory
  level in new code; never set `CMAKE_CXX_FLAGS` in the lists file.

## Dependencies

```cmake
find_package(fmt 10 CONFIG REQUIRED)
target_link_libraries(shapes PUBLIC fmt::fmt)
```

Use `FetchContent` only for small, pinned dependencies (by tag or commit hash).

## Tests

```cmake
include(CTest)
if(BUILD_TESTING)
  add_executable(shapes-tests tests/shapes_test.cpp)
  target_link_libraries(shapes-tests PRIVATE shapes GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(shapes-tests)
endif()
```

## Presets

Keep build configurations in `CMakePresets.json` (debug, release, asan) so everyone and CI
run `cmake --preset debug && cmake --build --preset debug && ctest --preset debug`.
'
FOREACH (n IN ['C++', 'Build Systems'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['cpp', 'cmake', 'build'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Finding memory bugs with sanitizers
MERGE (s:Skill {id: 'skill-cpp-sanitizers'})
SET s.name = 'cpp-sanitizers',
    s.title = 'Finding memory bugs with sanitizers',
    s.description = 'Use AddressSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer and MemorySanitizer to find C and C++ memory errors, data races and undefined behaviour.',
    s.allowed_tools = ['Read', 'Bash(cmake:*)', 'Bash(ctest:*)'],
    s.content = '# Finding memory bugs with sanitizers

## Which sanitizer

| Sanitizer | Finds | Flag | Combine with |
|---|---|---|---|
| ASan | out-of-bounds, use-after-free, double free, leaks | `-fsanitize=address` | UBSan |
| UBSan | signed overflow, bad shifts, null deref, misaligned access | `-fsanitize=undefined` | ASan |
| TSan | data races, lock-order inversions | `-fsanitize=thread` | alone |
| MSan (Clang) | reads of uninitialised memory | `-fsanitize=memory` | alone, all code instrumented |

Always add `-g -fno-omit-frame-pointer` and build at `-O1` for readable, fast reports.

## CMake

```cmake
option(ENABLE_ASAN "Build with ASan and UBSan" OFF)
if(ENABLE_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
```

## Running

```bash
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --output-on-failure
```

## Reading a report

The first stack is where the bad access happened; "freed by thread T0 here" and
"previously allocated by" show the object\'s history. Fix the first report first:
later ones are often consequences.

## Tips

- Run the whole test suite under ASan+UBSan in CI, and TSan for the concurrent parts.
- Suppressions (`LSAN_OPTIONS=suppressions=lsan.supp`) only for third-party leaks, with a
  comment.
- Fuzzers (libFuzzer, AFL++) plus ASan find far more than unit tests alone.
'
FOREACH (n IN ['C++', 'Debugging'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['cpp', 'sanitizers', 'memory-safety', 'debugging'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Writing robust Bash scripts
MERGE (s:Skill {id: 'skill-bash-script-hardening'})
SET s.name = 'bash-script-hardening',
    s.title = 'Writing robust Bash scripts',
    s.description = 'Make shell scripts safe and predictable: strict mode, quoting, arrays for arguments, traps for cleanup, mktemp, and checking with shellcheck.',
    s.allowed_tools = 'Read, Edit, Bash(shellcheck:*)',
    s.user_invocable = 'false',
    s.content = '# Writing robust Bash scripts

## Header

```bash
#!/usr/bin/env bash
set -euo pipefail
IFS=$\'\\n\\t\'
```

- `-e` exits on errors, `-u` on unset variables, `pipefail` makes a pipeline fail when any
  part fails.
- Know the holes: `-e` is ignored inside `if` conditions and `&&` lists, and in functions
  called from them.

## Quoting

- Quote every expansion: `"$file"`, `"${array[@]}"`, `"$(command)"`.
- Build commands as arrays, never as strings:

```bash
args=(--retries 3 --output "$out_dir")
[[ $verbose == 1 ]] && args+=(--verbose)
tool "${args[@]}"
```

## Temporary files and cleanup

```bash
tmp=$(mktemp -d)
trap \'rm -rf "$tmp"\' EXIT
```

## Arguments and errors

```bash
die() { printf \'error: %s\\n\' "$*" >&2; exit 1; }
[[ $# -ge 1 ]] || die "usage: $0 FILE"
[[ -r $1 ]] || die "cannot read $1"
```

- Messages to stderr, data to stdout.
- Use `[[ ]]` over `[ ]` in Bash; `$(...)` over backticks.
- Locate siblings relative to the script: `here=$(cd "$(dirname "$0")" && pwd)`.

## Check

Run `shellcheck -x script.sh` and fix every warning, or disable one with a comment that
explains why. When a script grows past ~150 lines or needs data structures, switch to Python.
'
FOREACH (n IN ['Shell'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['bash', 'shell', 'scripting'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Production-ready Kubernetes Deployments
MERGE (s:Skill {id: 'skill-kubernetes-deployments'})
SET s.name = 'kubernetes-deployments',
    s.title = 'Production-ready Kubernetes Deployments',
    s.description = 'Write Kubernetes manifests that survive production: resource requests and limits, readiness and liveness probes, rolling updates, PodDisruptionBudgets and security contexts.',
    s.allowed_tools = ['Read', 'Edit', 'Bash(kubectl diff:*)', 'Bash(kubectl get:*)', 'Bash(kubectl describe:*)'],
    s.disable_model_invocation = true,
    s.content = '# Production-ready Kubernetes Deployments

## Deployment essentials

```yaml
apiVersion: apps/v1
kind: Deployment
metadata:
  name: api
spec:
  replicas: 3
  strategy:
    rollingUpdate: { maxUnavailable: 0, maxSurge: 1 }
  selector:
    matchLabels: { app: api }
  template:
    metadata:
      labels: { app: api }
    spec:
      securityContext:
        runAsNonRoot: true
        seccompProfile: { type: RuntimeDefault }
      containers:
        - name: api
          image: registry.example.com/api:1.14.2
          ports: [{ containerPort: 8080 }]
          resources:
            requests: { cpu: 200m, memory: 256Mi }
            limits: { memory: 256Mi }
          readinessProbe:
            httpGet: { path: /readyz, port: 8080 }
            periodSeconds: 5
          livenessProbe:
            httpGet: { path: /healthz, port: 8080 }
            initialDelaySeconds: 20
          securityContext:
            allowPrivilegeEscalation: false
            readOnlyRootFilesystem: true
            capabilities: { drop: ["ALL"] }
```

## Rules

- Immutable image tags (a version or digest), never `latest`.
- Always set memory requests = limits; CPU limits are optional and often harmful (throttling).
- Readiness gates traffic; liveness restarts. A liveness probe must not depend on
  downstream services, or one outage restarts everything.
- Handle SIGTERM: stop accepting, finish in-flight requests within
  `terminationGracePeriodSeconds`.
- Add a `PodDisruptionBudget` (`minAvailable: 2`) and spread replicas with
  `topologySpreadConstraints`.

## Before applying

```bash
kubectl diff -f k8s/
kubectl apply --server-side --dry-run=server -f k8s/
```
'
FOREACH (n IN ['Containers', 'DevOps'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['kubernetes', 'deployment', 'reliability'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Reviewing a pull request
MERGE (s:Skill {id: 'skill-code-review-checklist'})
SET s.name = 'code-review-checklist',
    s.title = 'Reviewing a pull request',
    s.description = 'Give a thorough, kind and actionable code review: understand intent, check correctness, tests, design, readability and operability, and label comment severity.',
    s.allowed_tools = 'Read, Grep, Glob, Bash(git diff:*), Bash(gh pr view:*), Bash(gh pr diff:*)',
    s.user_invocable = true,
    s.disable_model_invocation = 'false',
    s.argument_hint = '<pr-number>',
    s.content = '# Reviewing a pull request

## 1. Understand before judging

Read the description and linked issue. What problem does this solve, and is this the right
place to solve it? If you cannot tell, ask before reviewing lines.

## 2. Review in passes

1. **Design**: does the change fit the architecture? Is there a simpler approach?
2. **Correctness**: edge cases (empty, null, huge, concurrent, unicode), error paths,
   resource cleanup, off-by-one, time zones.
3. **Tests**: do they fail without the change? Do they test behaviour rather than
   implementation? Are the important cases covered?
4. **Readability**: names, function size, comments that explain why.
5. **Operations**: logging, metrics, configuration, migrations, backwards compatibility,
   performance on realistic data.
6. **Security**: input validation, authorisation, secrets (see the security review skill).

## 3. Write useful comments

- Label severity: **blocking**, **suggestion**, **nit**, **question**.
- Be specific and explain the reason; offer a concrete alternative or a code snippet.
- Comment on the code, not the person. Acknowledge good work.
- Prefer one summary comment with the main points over fifty scattered nits.

## 4. Decide

Approve when the change improves the codebase even if it is not how you would write it.
Request changes only for blocking issues, and say exactly what would make it mergeable.
'
FOREACH (n IN ['Code Review'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['code-review', 'collaboration', 'quality'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Writing a README that gets people started
MERGE (s:Skill {id: 'skill-readme-writing'})
SET s.name = 'readme-writing',
    s.title = 'Writing a README that gets people started',
    s.description = 'Write a project README that answers what it is, how to install, how to use it in one minute, how to develop and where to get help.',
    s.allowed_tools = ['Read', 'Edit', 'Glob'],
    s.content = '# Writing a README that gets people started

## Structure

1. **Name and one sentence**: what it is and who it is for.
2. **Quick start**: the shortest path from nothing to a working result, copy-pasteable.
3. **Installation**: supported platforms, prerequisites with versions, install commands.
4. **Usage**: the three most common tasks, with real output.
5. **Configuration**: a table of options, defaults, and environment variables.
6. **Development**: how to build, test, lint, and where the code lives.
7. **Help and contributing**: issue tracker, discussion forum, code of conduct, licence.

## Style

- Lead with examples; explain afterwards.
- Every command block must actually work on a clean machine. Test them.
- Show expected output so readers know they succeeded.
- Keep it current: when behaviour changes, the README changes in the same pull request.
- Move long reference material to `docs/` and link it.

## Example quick start

```bash
pipx install weatherctl
weatherctl forecast --city Lisbon
# Lisbon: 24 C, clear, wind 12 km/h NW
```
'
FOREACH (n IN ['Documentation'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['documentation', 'writing', 'onboarding'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Profiling before optimising
MERGE (s:Skill {id: 'skill-performance-profiling'})
SET s.name = 'performance-profiling',
    s.title = 'Profiling before optimising',
    s.description = 'Find real performance bottlenecks with profilers (perf, py-spy, pprof, flame graphs), benchmark changes properly and avoid premature micro-optimisation.',
    s.allowed_tools = 'Read, Bash(perf:*), Bash(py-spy:*), Bash(go tool pprof:*)',
    s.model = 'opus',
    s.content = '# Profiling before optimising

## 1. Define the goal

Write down the metric (p50/p99 latency, throughput, peak memory), the workload, and the
target. Without a target you cannot know when to stop.

## 2. Reproduce with a benchmark

- Realistic input sizes and data shapes.
- Warm up, run several iterations, report median and spread, not a single run.
- Pin the environment: same machine, no other load, CPU frequency scaling noted.

## 3. Profile

| Language | Tool |
|---|---|
| native (C, C++, Rust) | `perf record -g ./app` then `perf report`, or flame graphs |
| Python | `py-spy record -o profile.svg -- python app.py` |
| Go | `go test -bench . -cpuprofile cpu.out` then `go tool pprof -http=: cpu.out` |
| JVM | async-profiler, JFR |
| Browser | DevTools Performance panel |

Read flame graphs by width (time), not depth. Look for wide plateaus in your own code.

## 4. Fix the biggest thing first

Typical big wins, in order: doing less work (caching, avoiding repeated queries,
better algorithms), batching I/O, reducing allocations, and only then micro-optimisations.

## 5. Verify

Re-run the same benchmark; keep the change only if it is a clear improvement beyond noise,
and add the benchmark to CI or a perf dashboard to catch regressions.
'
FOREACH (n IN ['Performance', 'Debugging'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['performance', 'profiling', 'benchmarks'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Go concurrency patterns
MERGE (s:Skill {id: 'skill-go-concurrency'})
SET s.name = 'go-concurrency-patterns',
    s.title = 'Go concurrency patterns',
    s.description = 'Use goroutines and channels safely in Go: context cancellation, errgroup, worker pools, avoiding goroutine leaks and data races.',
    s.allowed_tools = ['Read', 'Edit', 'Bash(go test:*)', 'Bash(go vet:*)'],
    s.content = '# Go concurrency patterns

## Cancellation with context

Every blocking call that can take time accepts a `context.Context` as its first parameter
and returns when `ctx.Done()` is closed.

## errgroup for fan-out

```go
g, ctx := errgroup.WithContext(ctx)
g.SetLimit(8)
for _, url := range urls {
    url := url
    g.Go(func() error {
        return fetch(ctx, url)
    })
}
if err := g.Wait(); err != nil {
    return fmt.Errorf("fetching: %w", err)
}
```

The first error cancels `ctx`, so the other goroutines stop early.

## Worker pool

```go
jobs := make(chan Job)
var wg sync.WaitGroup
for i := 0; i < workers; i++ {
    wg.Add(1)
    go func() {
        defer wg.Done()
        for j := range jobs {
            process(ctx, j)
        }
    }()
}
for _, j := range all {
    jobs <- j
}
close(jobs)
wg.Wait()
```

## Rules

- Whoever creates a goroutine makes sure it ends. A goroutine blocked forever on a channel
  is a leak; test with `goleak`.
- The sender closes a channel, never the receiver.
- Share memory by communicating, or guard it with a `sync.Mutex`; never both ad hoc.
- Run tests with `go test -race ./...` in CI.
'
FOREACH (n IN ['Go'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['go', 'concurrency'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Writing maintainable regular expressions
MERGE (s:Skill {id: 'skill-regex-safety'})
SET s.name = 'regular-expressions',
    s.title = 'Writing maintainable regular expressions',
    s.description = 'Write readable and safe regular expressions: anchors, non-greedy matching, named groups, verbose mode, and avoiding catastrophic backtracking.',
    s.content = '# Writing maintainable regular expressions

## Readability

- Anchor patterns (`^...$` or `\\A...\\z`) when validating whole strings.
- Use named groups: `(?P<year>\\d{4})-(?P<month>\\d{2})` in Python, `(?<year>...)` elsewhere.
- Use verbose mode for anything longer than a line:

```python
DATE = re.compile(r"""
    (?P<year>\\d{4}) -
    (?P<month>0[1-9]|1[0-2]) -
    (?P<day>0[1-9]|[12]\\d|3[01])
""", re.VERBOSE)
```

## Safety

- Nested quantifiers on overlapping input (`(a+)+$`, `(.*,)*`) can take exponential time
  (ReDoS). Never run such patterns on untrusted input.
- Prefer a linear-time engine (RE2, Rust `regex`, Go `regexp`) for user-supplied patterns.
- Limit input length before matching.

## When not to use a regex

Parsing HTML, JSON, CSV with quotes, email addresses fully, or nested structures: use a real
parser. A regex is right for tokens and simple line formats.

## Test them

Keep a table of strings that must match and must not match next to the pattern, and run it
as a unit test.
';

// Internationalisation: Übersetzungen, 日本語 and emoji 🌍
MERGE (s:Skill {id: 'skill-i18n-localization'})
SET s.name = 'i18n-localization',
    s.title = 'Internationalisation: Übersetzungen, 日本語 and emoji 🌍',
    s.description = 'Prepare an application for other languages and scripts: message catalogues, ICU plurals, Unicode normalisation, right-to-left layout, and dates, numbers and currencies per locale. Für Entwickler: Umlaute, accents, 中文 and 😀 must survive every layer.',
    s.triggers = ['i18n', 'translation', 'übersetzung', '翻訳'],
    s.allowed_tools = 'Read, Edit, Grep',
    s.user_invocable = true,
    s.content = '# Internationalisation: Übersetzungen, 日本語 and emoji 🌍

## Text is Unicode end to end

- Store and transmit UTF-8 everywhere: database columns, HTTP `Content-Type; charset=utf-8`,
  files, logs.
- Normalise user input to NFC before comparing or storing: `"é"` can be one code point
  (U+00E9) or two (`e` + U+0301).
- Length is not bytes: `"naïve café"` is 10 characters but 12 bytes in UTF-8\u003B
  `"👩‍💻"` is one user-visible character made of three code points.
- Truncate on grapheme boundaries, never in the middle of a multi-byte sequence.

## Messages

Never concatenate translated fragments. Use whole messages with placeholders and ICU
plural rules:

```
{count, plural,
  =0 {Keine neuen Nachrichten}
  one {Eine neue Nachricht}
  other {# neue Nachrichten}}
```

Languages differ: Japanese has no plural forms (`新着メッセージ {count} 件`), Polish and
Arabic have several.

## Formatting per locale

| Value | en-US | de-DE | ja-JP | fr-FR |
|---|---|---|---|---|
| number | 1,234.5 | 1.234,5 | 1,234.5 | 1 234,5 |
| currency | $1,234.50 | 1.234,50 € | ￥1,235 | 1 234,50 € |
| date | 5/1/2024 | 1.5.2024 | 2024/5/1 | 01/05/2024 |

Use the platform\'s formatter (`Intl.NumberFormat`, `babel`, ICU), never hand-written formats.

## Layout

- Right-to-left scripts (العربية, עברית): use logical CSS properties
  (`margin-inline-start`) and `dir="auto"` on user content.
- German words are long (`Datenschutzgrundverordnung`): let buttons grow and wrap.
- CJK text has no spaces between words: line-breaking and search tokenisation differ.

## Test with pseudo-localisation

Replace strings with accented, longer variants (`[Šéţţîñĝš ťéšţ !!!]`) to find hard-coded
text and truncation before real translations arrive. ✅
'
FOREACH (n IN ['Frontend', 'Internationalisation'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['i18n', 'unicode', 'localization', 'ünïcödé'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Accessibility review of a web page
MERGE (s:Skill {id: 'skill-accessibility-review'})
SET s.name = 'accessibility-review',
    s.title = 'Accessibility review of a web page',
    s.description = 'Check a web UI against WCAG 2.2 AA: keyboard access, focus order, labels, colour contrast, headings and landmarks, and testing with a screen reader.',
    s.allowed_tools = ['Read', 'Grep', 'Glob', 'Bash(npx axe:*)'],
    s.user_invocable = 'true',
    s.disable_model_invocation = true,
    s.content = '# Accessibility review of a web page

## Automated pass (finds about a third of issues)

```bash
npx @axe-core/cli http://localhost:3000 --exit
npx lighthouse http://localhost:3000 --only-categories=accessibility
```

## Manual checks

**Keyboard**
- Every interactive element is reachable with Tab, in a logical order.
- Focus is always visible. No keyboard traps; Escape closes dialogs.
- Custom widgets follow ARIA Authoring Practices keyboard patterns.

**Structure**
- One `h1`; headings do not skip levels.
- Landmarks: `header`, `nav`, `main`, `footer`.
- Lists are lists, tables have `th` with `scope`.

**Forms**
- Every input has a visible `label` bound with `for`/`id`.
- Errors are announced (`aria-live` or focus moves to a summary) and say how to fix them.

**Visual**
- Text contrast at least 4.5:1 (3:1 for large text and UI components).
- Information is never conveyed by colour alone.
- Content reflows at 320 px width and 200 % zoom without loss.

**Media**
- Images have meaningful `alt` (or empty `alt=""` if decorative); videos have captions.

## Screen reader smoke test

Navigate the main task with NVDA + Firefox or VoiceOver + Safari, using only headings,
landmarks and Tab. Note anything unlabelled or announced confusingly.

## Report

List each issue with the WCAG criterion (e.g. 1.4.3 Contrast), the element, who is
affected, and the fix.
'
FOREACH (n IN ['Frontend'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['accessibility', 'a11y', 'ui'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Writing release notes
MERGE (s:Skill {id: 'skill-release-notes'})
SET s.name = 'release-notes',
    s.title = 'Writing release notes',
    s.description = 'Turn merged changes into release notes that users can act on.',
    s.skill_md = '---
name: release-notes
description: "Turn merged changes into release notes that users can act on. Use when preparing a release or a changelog entry."
allowed-tools: Read, Grep, Bash(git log:*), Bash(git tag:*)
user-invocable: true
argument-hint: "[previous-tag]"
---

# Writing release notes

1. List the changes since the last release:
   `git log --no-merges --pretty=\'%h %s\' $(git describe --tags --abbrev=0)..HEAD`
2. Group them for the reader, not by commit type:
   - **Breaking changes** first, each with the migration step.
   - **New features**, described by what users can now do.
   - **Fixes**, described by the symptom users saw.
   - **Deprecations** with the version in which removal is planned.
3. Leave out internal refactors, CI changes and dependency bumps without user impact.
4. Link each entry to its issue or pull request.
5. Follow the project\'s CHANGELOG format (Keep a Changelog: `## [1.4.0] - 2024-05-01`).
',
    s.content = '# Writing release notes

See the pre-rendered skill file.
'
FOREACH (n IN ['Documentation'] | MERGE (x:Subject {name: n}) MERGE (s)-[:BELONGS_TO]->(x))
FOREACH (n IN ['documentation', 'releases'] | MERGE (x:Tag {name: n}) MERGE (s)-[:TAGGED_WITH]->(x));

// Fulltext search over the skills; the fixture awaits indexes after seeding.
CREATE FULLTEXT INDEX skillSearch IF NOT EXISTS
FOR (s:Skill) ON EACH [s.name, s.title, s.description, s.content];
