"""Local SMTP peers for the mail tests, all on 127.0.0.1.

Run with Debian's /usr/bin/python3 (it has aiosmtpd):
    smtp_servers.py DIR
DIR must hold tls/server.pem and tls/server.key. Writes DIR/env once every
server listens, then serves until killed.

Servers:
  plain     AUTH PLAIN/LOGIN without TLS; login required
  starttls  STARTTLS with the test certificate; login after STARTTLS
  tls       TLS from the start (smtps) with the test certificate
  silent    accepts connections and never answers
  stall     an SMTP server that never answers after the message data
Servers that behave as hosted relays do (AUTH PLAIN/LOGIN without TLS, login
required, like plain):
  delay     waits 20 ms before every reply
  slow      waits 200 ms before every reply, so a message takes over a second
  flaky     refuses every 3rd message with "451 4.3.0" after its data
  refusing  refuses every message with "451 4.3.0" after its data
  rate      accepts 3 messages per second, then "451 4.7.1 rate limit exceeded" at MAIL
  toomuch   accepts 3 messages in 2 seconds, then Postfix's "450 4.7.1 Error: too much mail
            from 127.0.0.1" at MAIL
  rate20    accepts 20 messages a minute, then the same reply (the mail benchmark's server)
  helocheck refuses an EHLO or HELO name without a dot with "504 5.5.2"
  drop      closes the connection after the 2nd message accepted on it
  utf8      offers SMTPUTF8
  pipelining offers PIPELINING, and counts as "pipelined" each envelope whose MAIL
            arrived with its RCPT and DATA commands already behind it (one write)
  pipedelay pipelining that waits 20 ms before the replies to each write (one round trip)
  oauth     also takes AUTH XOAUTH2 with the tokens of the OAuth endpoint
            (oauth.py, whose URL is TESSARO_OAUTH_URL)
Servers that refuse the session before any message:
  greet554  greets with "554 5.7.1 No SMTP service here" and refuses every command after it
Each counts, per client, the connections it took, the replies it gave (a reply
of several lines counts once), the refusals among them (4xx and 5xx) and the
messages it accepted. A client is named by its EHLO name, so that tests
running side by side each see their own figures (and their own every-3rd and
rate-limit counts): DIR/stats/<server>/<EHLO name> holds the lines
"connections N", "replies N", "refusals N", "messages N", "logins N".
Every message received is saved in DIR/spool/<server>/ as a file: the lines
"MAIL FROM:<...>", one "RCPT TO:<...>" per recipient, "AUTH:yes" or "AUTH:no",
"SMTPUTF8:yes" when the client asked for it, a blank line, then the message as
received.
"""

import asyncio
import os
import socket
import ssl
import sys
import threading
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

import oauth

USER = "tessaro-test"
PASSWORD = "pw-Ts7-local-only"
REFUSED_DOMAIN = "refused.test"

counter_lock = threading.Lock()
counter = [0]


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
        return AuthResult(success=ok, handled=False)
    return AuthResult(success=False, handled=False)


class Saver:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().endswith("@" + REFUSED_DOMAIN):
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with counter_lock:
            counter[0] += 1
            number = counter[0]
        head = "MAIL FROM:<%s>\n" % envelope.mail_from
        for rcpt in envelope.rcpt_tos:
            head += "RCPT TO:<%s>\n" % rcpt
        head += "AUTH:%s\n" % ("yes" if session.authenticated else "no")
        if getattr(envelope, "smtp_utf8", False):
            head += "SMTPUTF8:yes\n"
        head += "\n"
        name = "%d-%06d.msg" % (os.getpid(), number)
        temporary = os.path.join(self.folder, "." + name + ".tmp")
        with open(temporary, "wb") as out:
            out.write(head.encode("utf-8"))
            out.write(envelope.original_content or envelope.content)
        os.rename(temporary, os.path.join(self.folder, name))
        return "250 Message accepted for delivery"


class Stall(Saver):
    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(3600)
        return "250 too late"


class Stats:
    """The figures of one server, per client (EHLO name), written to files."""

    def __init__(self, folder):
        self.folder = folder
        self.figures = {}
        os.makedirs(folder, exist_ok=True)

    def add(self, client, **counts):
        figures = self.figures.setdefault(
            client, {"connections": 0, "replies": 0, "refusals": 0, "messages": 0, "logins": 0})
        for name, count in counts.items():
            figures[name] = figures.get(name, 0) + count
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in client) or "_"
        path = os.path.join(self.folder, safe)
        with open(path + ".tmp", "w") as out:
            out.write("".join("%s %d\n" % item for item in figures.items()))
        os.rename(path + ".tmp", path)


class Relay(Saver):
    """A Saver with the habits of a hosted relay; see the module's list."""

    def __init__(self, folder, stats, fail_every=0, rate=None, drop_after=0,
                 rate_reply="451 4.7.1 rate limit exceeded, slow down"):
        super().__init__(folder)
        self.stats = stats
        self.fail_every = fail_every
        self.rate = rate  # (messages, seconds)
        self.rate_reply = rate_reply
        self.drop_after = drop_after
        self.data_count = {}
        self.accepted_at = {}

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.rate:
            limit, window = self.rate
            now = time.monotonic()
            recent = [t for t in self.accepted_at.get(server.client, []) if now - t < window]
            self.accepted_at[server.client] = recent
            if len(recent) >= limit:
                return self.rate_reply
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        count = self.data_count.get(server.client, 0) + 1
        self.data_count[server.client] = count
        if self.fail_every and count % self.fail_every == 0:
            return "451 4.3.0 Temporary failure, try again later"
        reply = await super().handle_DATA(server, session, envelope)
        self.stats.add(server.client, messages=1)
        self.accepted_at.setdefault(server.client, []).append(time.monotonic())
        server.accepted_here += 1
        if self.drop_after and server.accepted_here >= self.drop_after:
            server.drop_after_reply = True
        return reply


class RelaySMTP(SMTP):
    """Counts connections and replies per client, waits before each reply
    when asked, and closes the connection after a reply when its handler
    says so."""

    def __init__(self, handler, delay=0.0, **kwargs):
        super().__init__(handler, **kwargs)
        self.delay = delay
        self.client = None
        self.pending = {"replies": 0, "refusals": 0}
        self.accepted_here = 0
        self.drop_after_reply = False

    async def smtp_EHLO(self, hostname):
        if self.client is None and hostname:
            self.client = hostname
            self.event_handler.stats.add(self.client, connections=1, **self.pending)
        await super().smtp_EHLO(hostname)

    async def smtp_AUTH(self, arg):
        before = self.session.authenticated
        await super().smtp_AUTH(arg)
        if self.session.authenticated and not before and self.client is not None:
            self.event_handler.stats.add(self.client, logins=1)

    def waits_before(self):
        """Whether the next reply waits the delay."""
        return True

    async def push(self, status):
        if self.delay and self.waits_before():
            await asyncio.sleep(self.delay)
        # Counted before the reply goes out, so a client that has read it
        # finds it in the figures.
        text = status if isinstance(status, str) else status.decode("utf-8", "replace")
        if len(text) < 4 or text[3] != "-":
            counts = {"replies": 1, "refusals": 1 if text[:1] in ("4", "5") else 0}
            if self.client is None:
                for name, count in counts.items():
                    self.pending[name] += count
            else:
                self.event_handler.stats.add(self.client, **counts)
        await super().push(status)
        if self.drop_after_reply:
            self.drop_after_reply = False
            self.transport.close()


class PipeliningRelay(Relay):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ["250-PIPELINING", responses[-1]]


class PipeliningSMTP(RelaySMTP):
    """Offers PIPELINING and counts the envelopes that came in one write."""

    def connection_made(self, transport):
        # The replies to one write go back without waiting for the client's
        # acknowledgement of the first (Nagle's algorithm), as a relay's do.
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().connection_made(transport)

    def waits_before(self):
        # The delay stands for the network's: the replies to commands that
        # came in one write go back together, after one delay.
        return not self._reader._buffer

    async def smtp_MAIL(self, arg):
        behind = bytes(self._reader._buffer).upper()
        if self.client is not None and b"RCPT TO:" in behind and b"DATA\r\n" in behind:
            self.event_handler.stats.add(self.client, pipelined=1)
        await super().smtp_MAIL(arg)


class HeloCheckSMTP(RelaySMTP):
    """Refuses a client name that is not fully qualified, as Postfix's
    reject_non_fqdn_helo_hostname does."""

    async def smtp_EHLO(self, hostname):
        if hostname and "." not in hostname:
            await self.push("504 5.5.2 <%s>: Helo command rejected: need fully-qualified hostname"
                            % hostname)
            return
        await super().smtp_EHLO(hostname)

    async def smtp_HELO(self, hostname):
        if hostname and "." not in hostname:
            await self.push("504 5.5.2 <%s>: Helo command rejected: need fully-qualified hostname"
                            % hostname)
            return
        await super().smtp_HELO(hostname)


async def refusing_greeter(reader, writer):
    """Greets with 554 and refuses whatever follows, as a server that takes
    no mail from this client does."""
    try:
        writer.write(b"554 5.7.1 No SMTP service here\r\n")
        await writer.drain()
        while True:
            line = await reader.readline()
            if not line:
                break
            if line.strip().upper() == b"QUIT":
                writer.write(b"221 2.0.0 Bye\r\n")
                await writer.drain()
                break
            writer.write(b"503 5.5.1 No SMTP service here\r\n")
            await writer.drain()
    finally:
        writer.close()


def bound_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    sock.setblocking(False)
    return sock


def closed_port():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


async def silent_client(reader, writer):
    try:
        await reader.read()  # hold the connection until the client goes
    finally:
        writer.close()


async def main(base):
    spool = os.path.join(base, "spool")
    tls_dir = os.path.join(base, "tls")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(tls_dir, "server.pem"), os.path.join(tls_dir, "server.key"))

    loop = asyncio.get_running_loop()
    ports = {}

    def smtp_factory(handler, **kwargs):
        return lambda: SMTP(handler, hostname="tessaro-test.localhost", authenticator=authenticator,
                            auth_required=True, **kwargs)

    plain = Saver(os.path.join(spool, "plain"))
    sock = bound_socket()
    await loop.create_server(smtp_factory(plain, auth_require_tls=False), sock=sock)
    ports["PLAIN"] = sock.getsockname()[1]

    starttls = Saver(os.path.join(spool, "starttls"))
    sock = bound_socket()
    await loop.create_server(smtp_factory(starttls, tls_context=context, require_starttls=True,
                                          auth_require_tls=True), sock=sock)
    ports["STARTTLS"] = sock.getsockname()[1]

    implicit = Saver(os.path.join(spool, "tls"))
    sock = bound_socket()
    await loop.create_server(smtp_factory(implicit, auth_require_tls=False), sock=sock, ssl=context)
    ports["TLS"] = sock.getsockname()[1]

    sock = bound_socket()
    await asyncio.start_server(silent_client, sock=sock)
    ports["SILENT"] = sock.getsockname()[1]

    stall = Stall(os.path.join(spool, "stall"))
    sock = bound_socket()
    await loop.create_server(smtp_factory(stall, auth_require_tls=False), sock=sock)
    ports["STALL"] = sock.getsockname()[1]

    def relay_factory(name, delay=0.0, utf8=False, kind=RelaySMTP, handler_kind=Relay,
                      **habits):
        handler = handler_kind(os.path.join(spool, name),
                               Stats(os.path.join(base, "stats", name)), **habits)
        return lambda: kind(handler, delay=delay, hostname="tessaro-test.localhost",
                            authenticator=authenticator, auth_required=True,
                            auth_require_tls=False, enable_SMTPUTF8=utf8)

    too_much = "450 4.7.1 Error: too much mail from 127.0.0.1"

    relays = {
        "DELAY": relay_factory("delay", delay=0.02),
        "SLOW": relay_factory("slow", delay=0.2),
        "FLAKY": relay_factory("flaky", fail_every=3),
        "REFUSING": relay_factory("refusing", fail_every=1),
        "RATE": relay_factory("rate", rate=(3, 1.0)),
        "DROP": relay_factory("drop", drop_after=2),
        "UTF8": relay_factory("utf8", utf8=True),
        "TOOMUCH": relay_factory("toomuch", rate=(3, 2.0), rate_reply=too_much),
        "RATE20": relay_factory("rate20", rate=(20, 60.0), rate_reply=too_much),
        "HELOCHECK": relay_factory("helocheck", kind=HeloCheckSMTP),
        "PIPELINING": relay_factory("pipelining", kind=PipeliningSMTP,
                                    handler_kind=PipeliningRelay),
        "PIPEDELAY": relay_factory("pipedelay", delay=0.02, kind=PipeliningSMTP,
                                   handler_kind=PipeliningRelay),
    }
    clients = oauth.Clients(os.path.join(base, "stats", "oauth-tokens"))
    oauth_url = oauth.endpoint(clients)
    oauth_handler = Relay(os.path.join(spool, "oauth"), Stats(os.path.join(base, "stats", "oauth")))
    oauth_handler.auth_XOAUTH2 = oauth.xoauth2_method(clients)
    relays["OAUTH"] = lambda: RelaySMTP(oauth_handler, hostname="tessaro-test.localhost",
                                        authenticator=authenticator, auth_required=True,
                                        auth_require_tls=False)
    for name, factory in relays.items():
        sock = bound_socket()
        await loop.create_server(factory, sock=sock)
        ports[name] = sock.getsockname()[1]

    sock = bound_socket()
    await asyncio.start_server(refusing_greeter, sock=sock)
    ports["GREET554"] = sock.getsockname()[1]

    ports["CLOSED"] = closed_port()

    lines = ["TESSARO_SMTP_%s_PORT=%d" % (name, port) for name, port in sorted(ports.items())]
    lines += [
        "TESSARO_SMTP_SPOOL=%s" % spool,
        "TESSARO_SMTP_STATS=%s" % os.path.join(base, "stats"),
        "TESSARO_SMTP_CA=%s" % os.path.join(tls_dir, "ca.pem"),
        "TESSARO_SMTP_USER=%s" % USER,
        "TESSARO_SMTP_PASS=%s" % PASSWORD,
        "TESSARO_SMTP_REFUSED_DOMAIN=%s" % REFUSED_DOMAIN,
        "TESSARO_OAUTH_URL=%s" % oauth_url,
    ]
    temporary = os.path.join(base, ".env.tmp")
    with open(temporary, "w") as out:
        out.write("\n".join(lines) + "\n")
    os.rename(temporary, os.path.join(base, "env"))
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(os.path.abspath(sys.argv[1])))
