# FTP server for the tests: one user with a writable home folder, on 127.0.0.1 and a port the
# system chooses; prints that port on its first output line, then serves until it is killed.
# Names are passed through as the client's bytes (no UTF-8 decoding), as a server in the
# Windows-1252 code page would keep them. A test that needs a server misbehaving on purpose
# gives a Python file of its own (--handler) that defines the class Handler, built on
# ByteNameHandler.
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


class ByteNameHandler(FTPHandler):
    unicode_errors = "surrogateescape"

    def push(self, s):
        super(FTPHandler, self).push(s.encode("utf8", "surrogateescape"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--home", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--handler")
    parser.add_argument("--perm", default="elradfmwMT")
    args = parser.parse_args()

    handler = ByteNameHandler
    if args.handler:
        scope = {"ByteNameHandler": ByteNameHandler, "DTPHandler": DTPHandler, "logging": logging}
        with open(args.handler) as f:
            exec(f.read(), scope)
        handler = scope["Handler"]

    logging.basicConfig(filename=args.log, level=logging.DEBUG, format="%(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.home, perm=args.perm)
    handler.authorizer = authorizer
    handler.banner = "QV test FTP server ready."
    handler.auth_failed_timeout = 0  # answer a wrong password at once
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    sys.exit(main())
