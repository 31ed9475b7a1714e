"""pyftpdlib for the FTP client's tests: one user with every permission on
one folder, on one address, ports 21 and 2121 (a server away from the
usual port), until it is terminated.

Usage: pyftpd_server.py ADDRESS ROOT USER   (the password on standard input)
"""

import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

HIGH_PORT = 2121


def main():
    address, root, user = sys.argv[1:4]
    password = sys.stdin.readline().strip()
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "quelmarn test server (pyftpdlib)"
    # The client announces the namespace's test address, not the loopback
    # address its control connection comes from.
    handler.permit_foreign_addresses = True
    # A refused login keeps pyftpdlib's own delay (3 s before the 530).
    logging.basicConfig(level=logging.INFO, stream=sys.stderr)
    # Both listeners share the one loop that serve_forever runs.
    FTPServer((address, HIGH_PORT), handler)
    server = FTPServer((address, 21), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
