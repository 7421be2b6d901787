"""An LMTP server on a loopback port, run in a thread of the test: it takes
every message, records it by recipient and Subject, and answers the end of
the data only after `delay` seconds, so that each delivery outlasts what the
test wants it to outlast."""

import asyncio
import collections
import socket
import threading


class SlowLmtp:
    def __init__(self, delay):
        self.delay = delay
        self.lock = threading.Lock()
        # (recipient, subject) -> times the message was received whole.
        self.received = collections.Counter()
        # Deliveries whose data is in and whose reply is still held back.
        self.holding = 0
        self.most_holding = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(60)

    def counts(self):
        with self.lock:
            return dict(self.received)

    def _serve(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(
            asyncio.start_server(self._session, sock=self.sock, limit=1 << 20))
        self.loop.run_forever()

    async def _session(self, reader, writer):
        def say(line):
            writer.write(line.encode() + b"\r\n")

        try:
            say("220 slow.test LMTP")
            rcpts = []
            while True:
                line = await reader.readline()
                if not line:
                    return
                verb = line.decode("utf-8", "replace").strip().split(" ", 1)[0].upper()
                if verb == "LHLO":
                    say("250-slow.test")
                    say("250 PIPELINING")
                elif verb == "MAIL":
                    rcpts = []
                    say("250 OK")
                elif verb == "RCPT":
                    text = line.decode().strip()
                    rcpts.append(text[text.index("<") + 1:text.rindex(">")])
                    say("250 OK")
                elif verb == "DATA":
                    say("354 go ahead")
                    await writer.drain()
                    subject = ""
                    while True:
                        data = await reader.readline()
                        if not data:
                            return
                        if data == b".\r\n":
                            break
                        if data.lower().startswith(b"subject:") and not subject:
                            subject = data[8:].decode().strip()
                    with self.lock:
                        for r in rcpts:
                            self.received[(r, subject)] += 1
                        self.holding += 1
                        self.most_holding = max(self.most_holding, self.holding)
                    # Held back in the event loop: other sessions go on
                    # meanwhile.
                    await asyncio.sleep(self.delay)
                    with self.lock:
                        self.holding -= 1
                    for _ in rcpts:
                        say("250 2.0.0 delivered")
                elif verb == "RSET":
                    rcpts = []
                    say("250 OK")
                elif verb == "QUIT":
                    say("221 bye")
                    await writer.drain()
                    return
                else:
                    say("500 unknown command")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()
