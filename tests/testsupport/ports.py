"""Free loopback ports for the servers the Python tests start.

The ports come from below the kernel's range of ephemeral ports: a port the
kernel hands out (a server's own port-0 listener, an outgoing connection,
the C++ tests' held ports) may be taken between this look and the bind of
the server it is meant for. A port is free only when it is free on both
stacks, since the servers listen on both.
"""

import random
import socket

_GIVEN_PORTS = set()


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _binds(family, address, port):
    try:
        with socket.socket(family) as s:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((address, port))
        return True
    except OSError:
        return family == socket.AF_INET6 and not socket.has_ipv6


def free_port():
    """A loopback port that is free now and not handed out before by this
    process."""
    hi = max(_ephemeral_start(), 12000)
    while True:
        port = random.randrange(10000, hi)
        if port in _GIVEN_PORTS:
            continue
        if not _binds(socket.AF_INET, "0.0.0.0", port) or not _binds(socket.AF_INET6, "::", port):
            continue
        _GIVEN_PORTS.add(port)
        return port
