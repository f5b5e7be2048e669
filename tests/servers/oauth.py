"""The OAuth 2.0 peers of the mail tests: a token endpoint (HTTP on
127.0.0.1) and the check of an SMTP server that takes SASL XOAUTH2.

Endpoint, http://127.0.0.1:PORT:
  POST /device   client_id, scope: a device code (RFC 8628) "dc-<client>",
                 user code "TSRO-2468", interval 1, expires_in 600
  POST /token    grant_type=refresh_token: the refresh token must be the
                 client's current one, "rt-<client>-<n>" (the first, n=1, is
                 given by the device flow or taken as known); gives an access
                 token "at-<client>-<m>" with expires_in 3600
                 grant_type=urn:ietf:params:oauth:grant-type:device_code:
                 "authorization_pending", then "slow_down", then the tokens
Errors are JSON {"error": ..., "error_description": ...} with HTTP 400.

What a client id asks for, by the words in it:
  uses2   each access token is good for two logins, then refused
  rotate  every refresh gives a new refresh token; the old one is spent
  deny    the device flow ends in "access_denied"
  quick   the device flow gives the tokens at the first poll
A token "static-ok" is always good (for token commands).

Figures per client in DIR/stats/oauth-tokens/<client>: "refreshes N", "device N",
"logins N" (accepted), "refused N" (logins refused).
"""

import base64
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from aiosmtpd.smtp import AuthResult

USER = "tessaro-test"
STATIC_TOKEN = "static-ok"


class Clients:
    """Every client's refresh token, access tokens and figures."""

    def __init__(self, stats_folder):
        self.lock = threading.Lock()
        self.stats_folder = stats_folder
        os.makedirs(stats_folder, exist_ok=True)
        self.refresh = {}   # client -> generation of its current refresh token
        self.issued = {}    # client -> access tokens issued
        self.uses = {}      # access token -> logins left (None: unlimited)
        self.polls = {}     # client -> device polls so far
        self.figures = {}

    def count(self, client, name):
        figures = self.figures.setdefault(
            client, {"refreshes": 0, "device": 0, "logins": 0, "refused": 0})
        figures[name] += 1
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in client) or "_"
        path = os.path.join(self.stats_folder, safe)
        with open(path + ".tmp", "w") as out:
            out.write("".join("%s %d\n" % item for item in figures.items()))
        os.rename(path + ".tmp", path)

    def issue(self, client):
        number = self.issued.get(client, 0) + 1
        self.issued[client] = number
        token = "at-%s-%d" % (client, number)
        self.uses[token] = 2 if "uses2" in client else None
        answer = {"access_token": token, "token_type": "Bearer", "expires_in": 3600}
        if "rotate" in client or client not in self.refresh:
            generation = self.refresh.get(client, 0) + 1
            self.refresh[client] = generation
            answer["refresh_token"] = "rt-%s-%d" % (client, generation)
        return answer

    def refresh_grant(self, client, refresh_token):
        with self.lock:
            current = "rt-%s-%d" % (client, self.refresh.get(client, 1))
            if refresh_token != current:
                return 400, {"error": "invalid_grant",
                             "error_description": "The refresh token is not known or spent."}
            self.refresh.setdefault(client, 1)
            self.count(client, "refreshes")
            return 200, self.issue(client)

    def device_grant(self, client, device_code):
        with self.lock:
            if device_code != "dc-" + client:
                return 400, {"error": "invalid_grant"}
            polls = self.polls.get(client, 0) + 1
            self.polls[client] = polls
            if "deny" in client:
                return 400, {"error": "access_denied"}
            if polls == 1 and "quick" not in client:
                return 400, {"error": "authorization_pending"}
            if polls == 2 and "quick" not in client:
                return 400, {"error": "slow_down"}
            self.count(client, "device")
            self.refresh.pop(client, None)
            return 200, self.issue(client)

    def login(self, user, token):
        """Whether the SMTP server takes the token; counts the login."""
        with self.lock:
            client = token[3:].rsplit("-", 1)[0] if token.startswith("at-") else token
            good = user == USER and (token == STATIC_TOKEN or token in self.uses)
            if good and token != STATIC_TOKEN:
                left = self.uses[token]
                if left is not None:
                    if left <= 0:
                        good = False
                    else:
                        self.uses[token] = left - 1
            self.count(client, "logins" if good else "refused")
            return good


def endpoint(clients, host="127.0.0.1"):
    """The token endpoint, served on a thread; returns its URL."""

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            form = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
            field = lambda name: (form.get(name) or [""])[0]
            client = field("client_id")
            if self.path == "/device":
                status, answer = 200, {
                    "device_code": "dc-" + client, "user_code": "TSRO-2468",
                    "verification_uri": "http://%s:%d/verify" % self.server.server_address,
                    "interval": 1, "expires_in": 600}
            elif self.path == "/token":
                grant = field("grant_type")
                if grant == "refresh_token":
                    status, answer = clients.refresh_grant(client, field("refresh_token"))
                elif grant == "urn:ietf:params:oauth:grant-type:device_code":
                    status, answer = clients.device_grant(client, field("device_code"))
                else:
                    status, answer = 400, {"error": "unsupported_grant_type"}
            else:
                status, answer = 404, {"error": "not_found"}
            body = json.dumps(answer).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer((host, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://%s:%d" % server.server_address


def xoauth2_method(clients):
    """An aiosmtpd handler method for AUTH XOAUTH2, as hosted servers answer
    it: a refused token gets a 334 challenge with the error in JSON, and a 535
    after the client's empty reply."""

    async def auth_XOAUTH2(server, args):
        if len(args) > 1:
            blob = args[1].encode()
        else:
            blob = await server.challenge_auth("", encode_to_b64=False)
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=True)
            blob = base64.b64encode(blob)
        try:
            fields = base64.b64decode(blob, validate=True).decode().split("\x01")
        except Exception:
            return AuthResult(success=False, message="501 5.5.2 Cannot decode the response")
        user = next((f[5:] for f in fields if f.startswith("user=")), "")
        auth = next((f[5:] for f in fields if f.startswith("auth=")), "")
        token = auth[7:] if auth.startswith("Bearer ") else ""
        if clients.login(user, token):
            return AuthResult(success=True)
        error = json.dumps({"status": "401", "schemes": "bearer", "scope": "smtp"})
        await server.challenge_auth(error)
        return AuthResult(success=False, message="535 5.7.8 Username and token not accepted")

    return auth_XOAUTH2
