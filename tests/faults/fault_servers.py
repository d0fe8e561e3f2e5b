"""Loopback servers that misbehave the way a Bolt endpoint can: one that accepts and never
answers, one that answers the handshake with garbage, an HTTP server on the Bolt port, and a
proxy in front of a real server that cuts or freezes the server's stream after N bytes.

Each is a context manager listening on 127.0.0.1 at a free port (`.port`, `.uri`); leaving
the block closes the listener and every connection it accepted."""
import http.server
import socket
import threading


class _Listener:
    """Accepts on 127.0.0.1 and runs `serve(conn)` on a thread per connection."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self.uri = f"bolt://127.0.0.1:{self.port}"
        self._conns = []
        self._lock = threading.Lock()
        self._closed = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._closed.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self._sock.close()
        with self._lock:
            for c in self._conns:
                try:
                    c.close()
                except OSError:
                    pass
        self._thread.join(timeout=5)

    def _track(self, conn):
        with self._lock:
            self._conns.append(conn)
        return conn

    def _accept(self):
        while not self._closed.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._track(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass

    def serve(self, conn):
        raise NotImplementedError


class Silent(_Listener):
    """Completes the TCP connection, then never reads or writes; the client must time out."""

    def serve(self, conn):
        self._closed.wait()


class Garbage(_Listener):
    """Reads the 20-byte Bolt handshake and answers with bytes that are no Bolt version,
    then keeps the connection open."""

    REPLY = b"\xde\xad\xbe\xef" + bytes(range(256)) * 4

    def serve(self, conn):
        got = b""
        while len(got) < 20:
            chunk = conn.recv(20 - len(got))
            if not chunk:
                return
            got += chunk
        conn.sendall(self.REPLY)
        self._closed.wait()


class Http:
    """A real HTTP server (Python's http.server) on the port the client takes for Bolt."""

    class _Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    def __enter__(self):
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.uri = f"bolt://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


class CuttingProxy(_Listener):
    """Forwards each connection to `target` ("host:port"), passing the client's bytes on
    unchanged and the first `cut_after` bytes of the server's; then, with `mode` "close", it
    closes both sides (a server that dies mid-stream), or with "stall" it stops forwarding in
    both directions and holds both sockets open (a server that freezes). `cut_after` None
    forwards everything. `served` counts the server's bytes passed on, over all connections."""

    def __init__(self, target: str, cut_after=None, mode="close"):
        super().__init__()
        host, port = target.rsplit(":", 1)
        self._target = (host, int(port))
        self._cut_after = cut_after
        self._mode = mode
        self.served = 0

    def serve(self, client):
        server = self._track(socket.create_connection(self._target, timeout=10))
        server.settimeout(None)
        cut = threading.Event()

        def upstream():
            try:
                while not cut.is_set():
                    data = client.recv(65536)
                    if not data or cut.is_set():
                        break
                    server.sendall(data)
            except OSError:
                pass

        threading.Thread(target=upstream, daemon=True).start()
        left = self._cut_after
        while left is None or left > 0:
            data = server.recv(65536 if left is None else min(65536, left))
            if not data:
                break
            client.sendall(data)
            with self._lock:
                self.served += len(data)
            if left is not None:
                left -= len(data)
        cut.set()
        if self._mode == "stall" and left == 0:
            self._closed.wait()
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
