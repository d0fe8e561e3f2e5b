#!/usr/bin/env python3
"""A scripted Bolt server cluster on loopback, for the routing and failover tests of lib/bolt.

    bolt_stub.py [--members N]

Starts N members (default 3) on ephemeral 127.0.0.1 ports and prints one line
"READY <port0> <port1> ..." on standard output. Member 0 starts as the writer, the others as
readers; every member is a router. The server side of Bolt 5.4 is spoken: the handshake, HELLO,
LOGON, ROUTE, BEGIN, RUN, PULL, DISCARD, COMMIT, ROLLBACK, RESET, GOODBYE, with the PackStream
types these messages need (null, booleans, integers, floats, text, lists, maps, structures).

Every query answers one record with one column "member": the name of the member that ran it
("m0", "m1", ...), except "ROWS N", which answers N records 1..N in column "i", as many per
PULL as its n asks (has_more while some are left); "SLEEP MS" answers after MS milliseconds. A write (a transaction or auto-commit without mode "r") sent to a member
that is not the writer in the current table is served too, unless that member was told to
answer NotALeader. ROUTE for the database "missing" answers DatabaseNotFound; LOGON with the
password "wrong" answers Unauthorized.

Commands, one per line on standard input; each is answered with one line on standard output,
"ok" or a JSON value:
    table writers=0 readers=1,2 routers=0,1,2 ttl=300   set the table every member answers
                                                         (omitted keys keep their value)
    route_delay MS    every member answers ROUTE after MS milliseconds (0: at once)
    die N             close member N's listener and its connections
    start N           listen again on member N's port (a member restarting after die)
    drop N            close member N's connections; it goes on listening
    not_leader N on|off   member N answers writes with Neo.ClientError.Cluster.NotALeader
    log               JSON: {"m0": [entries...], ...}; an entry is "ROUTE <db>",
                      "RUN <r|w> <query>", "PULL <n>", "DISCARD <n>",
                      "REFUSED <query>" or "CONNECT"
    clear             empty every log
    quit              stop (so does the end of standard input)
"""

import argparse
import asyncio
import json
import struct
import sys


# --- PackStream -----------------------------------------------------------------------------

class Structure:
    def __init__(self, tag, fields):
        self.tag = tag
        self.fields = fields


def pack(value, out):
    if value is None:
        out.append(0xC0)
    elif value is True:
        out.append(0xC3)
    elif value is False:
        out.append(0xC2)
    elif isinstance(value, int):
        if -16 <= value <= 127:
            out += struct.pack(">b", value)
        elif -128 <= value <= 127:
            out += b"\xC8" + struct.pack(">b", value)
        elif -32768 <= value <= 32767:
            out += b"\xC9" + struct.pack(">h", value)
        elif -(2 ** 31) <= value < 2 ** 31:
            out += b"\xCA" + struct.pack(">i", value)
        else:
            out += b"\xCB" + struct.pack(">q", value)
    elif isinstance(value, float):
        out += b"\xC1" + struct.pack(">d", value)
    elif isinstance(value, str):
        data = value.encode("utf-8")
        size_header(len(data), 0x80, 0xD0, out)
        out += data
    elif isinstance(value, list):
        size_header(len(value), 0x90, 0xD4, out)
        for item in value:
            pack(item, out)
    elif isinstance(value, dict):
        size_header(len(value), 0xA0, 0xD8, out)
        for k, v in value.items():
            pack(k, out)
            pack(v, out)
    elif isinstance(value, Structure):
        out.append(0xB0 + len(value.fields))
        out.append(value.tag)
        for f in value.fields:
            pack(f, out)
    else:
        raise TypeError("cannot pack %r" % (value,))


def size_header(n, tiny, first, out):
    if n < 16:
        out.append(tiny + n)
    elif n < 256:
        out += bytes([first]) + struct.pack(">B", n)
    elif n < 65536:
        out += bytes([first + 1]) + struct.pack(">H", n)
    else:
        out += bytes([first + 2]) + struct.pack(">I", n)


class Unpacker:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        if len(chunk) != n:
            raise ValueError("truncated PackStream")
        self.pos += n
        return chunk

    def uint(self, n):
        return int.from_bytes(self.take(n), "big")

    def value(self):
        m = self.take(1)[0]
        if m < 0x80:
            return m
        if m >= 0xF0:
            return m - 0x100
        if m == 0xC0:
            return None
        if m == 0xC2:
            return False
        if m == 0xC3:
            return True
        if m == 0xC1:
            return struct.unpack(">d", self.take(8))[0]
        if m in (0xC8, 0xC9, 0xCA, 0xCB):
            size = {0xC8: 1, 0xC9: 2, 0xCA: 4, 0xCB: 8}[m]
            return int.from_bytes(self.take(size), "big", signed=True)
        if 0x80 <= m <= 0x8F or m in (0xD0, 0xD1, 0xD2):
            n = m - 0x80 if m <= 0x8F else self.uint({0xD0: 1, 0xD1: 2, 0xD2: 4}[m])
            return self.take(n).decode("utf-8")
        if m in (0xCC, 0xCD, 0xCE):
            return bytes(self.take(self.uint({0xCC: 1, 0xCD: 2, 0xCE: 4}[m])))
        if 0x90 <= m <= 0x9F or m in (0xD4, 0xD5, 0xD6):
            n = m - 0x90 if m <= 0x9F else self.uint({0xD4: 1, 0xD5: 2, 0xD6: 4}[m])
            return [self.value() for _ in range(n)]
        if 0xA0 <= m <= 0xAF or m in (0xD8, 0xD9, 0xDA):
            n = m - 0xA0 if m <= 0xAF else self.uint({0xD8: 1, 0xD9: 2, 0xDA: 4}[m])
            out = {}
            for _ in range(n):
                k = self.value()
                out[k] = self.value()
            return out
        if 0xB0 <= m <= 0xBF:
            tag = self.take(1)[0]
            return Structure(tag, [self.value() for _ in range(m - 0xB0)])
        raise ValueError("unknown marker %02X" % m)


# --- Messages -------------------------------------------------------------------------------

HELLO, GOODBYE, RESET, RUN, BEGIN, COMMIT, ROLLBACK = 0x01, 0x02, 0x0F, 0x10, 0x11, 0x12, 0x13
DISCARD, PULL, ROUTE, LOGON, LOGOFF = 0x2F, 0x3F, 0x66, 0x6A, 0x6B
SUCCESS, RECORD, IGNORED, FAILURE = 0x70, 0x71, 0x7E, 0x7F


def chunked(tag, *fields):
    body = bytearray()
    pack(Structure(tag, list(fields)), body)
    out = bytearray()
    for i in range(0, len(body), 65535):
        part = body[i:i + 65535]
        out += struct.pack(">H", len(part)) + part
    return bytes(out + b"\x00\x00")


async def read_message(reader):
    body = bytearray()
    while True:
        size = struct.unpack(">H", await reader.readexactly(2))[0]
        if size == 0:
            if body:
                return Unpacker(bytes(body)).value()
            continue  # keep-alive
        body += await reader.readexactly(size)


class Cluster:
    def __init__(self, members):
        self.members = [Member(self, i) for i in range(members)]
        self.writers = [0]
        self.readers = list(range(1, members))
        self.routers = list(range(members))
        self.route_delay = 0.0  # seconds before each ROUTE answer
        self.ttl = 300

    def address(self, i):
        return "127.0.0.1:%d" % self.members[i].port

    def table(self, db):
        servers = [{"addresses": [self.address(i) for i in self.routers], "role": "ROUTE"},
                   {"addresses": [self.address(i) for i in self.readers], "role": "READ"}]
        if self.writers:
            servers.append({"addresses": [self.address(i) for i in self.writers], "role": "WRITE"})
        return {"rt": {"ttl": self.ttl, "db": db or "neo4j", "servers": servers}}


class Member:
    def __init__(self, cluster, index):
        self.cluster = cluster
        self.index = index
        self.name = "m%d" % index
        self.server = None
        self.port = 0
        self.log = []
        self.not_leader = False
        self.connections = set()

    async def start(self):
        # The first start takes an ephemeral port; a restart listens on the same one again.
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", self.port)
        self.port = self.server.sockets[0].getsockname()[1]

    def die(self):
        self.server.close()
        self.drop()

    def drop(self):
        for w in list(self.connections):
            w.transport.abort()
        self.connections.clear()

    async def serve(self, reader, writer):
        self.connections.add(writer)
        self.log.append("CONNECT")
        try:
            await self.session(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            self.connections.discard(writer)
            writer.close()

    async def session(self, reader, writer):
        request = await reader.readexactly(20)
        if request[:4] != b"\x60\x60\xB0\x17":
            return
        writer.write(b"\x00\x00\x04\x05")  # Bolt 5.4
        failed = False
        tx_mode = None      # "r" or "w" inside an explicit transaction
        pending_rows = []   # records of the last RUN not yet pulled
        while True:
            msg = await read_message(reader)
            if not isinstance(msg, Structure):
                return
            tag, fields = msg.tag, msg.fields
            if tag == GOODBYE:
                return
            if tag == RESET:
                failed, tx_mode, pending_rows = False, None, []
                writer.write(chunked(SUCCESS, {}))
            elif failed:
                writer.write(chunked(IGNORED))
            elif tag == HELLO:
                writer.write(chunked(SUCCESS, {"server": "Neo4j/5.26.0", "connection_id": "bolt-stub"}))
            elif tag == LOGON:
                if (fields[0] or {}).get("credentials") == "wrong":
                    writer.write(chunked(FAILURE, {"code": "Neo.ClientError.Security.Unauthorized",
                                                   "message": "The client is unauthorized due to "
                                                              "authentication failure."}))
                    await writer.drain()
                    return
                writer.write(chunked(SUCCESS, {}))
            elif tag == LOGOFF:
                writer.write(chunked(SUCCESS, {}))
            elif tag == ROUTE:
                db = (fields[2] or {}).get("db", "") if len(fields) > 2 else ""
                self.log.append("ROUTE %s" % db)
                if self.cluster.route_delay:
                    await asyncio.sleep(self.cluster.route_delay)
                if db == "missing":
                    failed = True
                    writer.write(chunked(FAILURE, {"code": "Neo.ClientError.Database.DatabaseNotFound",
                                                   "message": "Database does not exist. "
                                                              "Database name: 'missing'."}))
                else:
                    writer.write(chunked(SUCCESS, self.cluster.table(db)))
            elif tag == BEGIN:
                tx_mode = "r" if (fields[0] or {}).get("mode") == "r" else "w"
                writer.write(chunked(SUCCESS, {}))
            elif tag == RUN:
                mode = tx_mode or ("r" if (fields[2] or {}).get("mode") == "r" else "w")
                if mode == "w" and self.not_leader:
                    self.log.append("REFUSED %s" % fields[0])
                    failed = True
                    writer.write(chunked(FAILURE, {
                        "code": "Neo.ClientError.Cluster.NotALeader",
                        "message": "No write operations are allowed on this database. "
                                   "This is a read only Neo4j instance."}))
                else:
                    self.log.append("RUN %s %s" % (mode, fields[0]))
                    if fields[0].startswith("SLEEP "):
                        await asyncio.sleep(int(fields[0][6:]) / 1000)
                    if fields[0].startswith("ROWS "):
                        pending_rows = [[i] for i in range(1, int(fields[0][5:]) + 1)]
                        keys = ["i"]
                    else:
                        pending_rows = [[self.name]]
                        keys = ["member"]
                    writer.write(chunked(SUCCESS, {"fields": keys, "t_first": 0}))
            elif tag in (PULL, DISCARD):
                n = (fields[0] or {}).get("n", -1)
                self.log.append("%s %d" % ("PULL" if tag == PULL else "DISCARD", n))
                count = len(pending_rows) if n < 0 else min(n, len(pending_rows))
                if tag == PULL:
                    for row in pending_rows[:count]:
                        writer.write(chunked(RECORD, row))
                pending_rows = pending_rows[len(pending_rows) if tag == DISCARD else count:]
                if pending_rows:
                    writer.write(chunked(SUCCESS, {"has_more": True}))
                else:
                    writer.write(chunked(SUCCESS, {"type": "r", "db": "neo4j"}))
            elif tag == COMMIT:
                tx_mode = None
                writer.write(chunked(SUCCESS, {"bookmark": "stub:%s" % self.name}))
            elif tag == ROLLBACK:
                tx_mode = None
                writer.write(chunked(SUCCESS, {}))
            else:
                failed = True
                writer.write(chunked(FAILURE, {"code": "Neo.ClientError.Request.Invalid",
                                               "message": "unsupported message %02X" % tag}))
            await writer.drain()


def indexes(text):
    return [int(x) for x in text.split(",") if x != ""]


async def command(cluster, line):
    words = line.split()
    if not words:
        return "ok"
    verb = words[0]
    if verb == "table":
        for word in words[1:]:
            key, _, value = word.partition("=")
            if key == "ttl":
                cluster.ttl = int(value)
            elif key in ("writers", "readers", "routers"):
                setattr(cluster, key, indexes(value))
            else:
                return json.dumps({"error": "unknown key " + key})
        return "ok"
    if verb == "die":
        cluster.members[int(words[1])].die()
        return "ok"
    if verb == "start":
        member = cluster.members[int(words[1])]
        if member.server is not None and member.server.is_serving():
            return json.dumps({"error": "member %s is running" % words[1]})
        await member.start()
        return "ok"
    if verb == "drop":
        cluster.members[int(words[1])].drop()
        return "ok"
    if verb == "not_leader":
        cluster.members[int(words[1])].not_leader = words[2] == "on"
        return "ok"
    if verb == "route_delay":
        cluster.route_delay = int(words[1]) / 1000
        return "ok"
    if verb == "log":
        return json.dumps({m.name: m.log for m in cluster.members})
    if verb == "clear":
        for m in cluster.members:
            m.log = []
        return "ok"
    return json.dumps({"error": "unknown command " + verb})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--members", type=int, default=3)
    args = parser.parse_args()
    cluster = Cluster(args.members)
    for m in cluster.members:
        await m.start()
    print("READY " + " ".join(str(m.port) for m in cluster.members), flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or line.strip() == "quit":
            break
        print(await command(cluster, line.strip()), flush=True)
    for m in cluster.members:
        m.die()


if __name__ == "__main__":
    asyncio.run(main())
