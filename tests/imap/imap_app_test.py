"""The real app serves IMAP with every pass on the ports of the settings
document: the defaults first, then the ports a changed document names once a
restart request has started a new pass. Each node runs in a network
namespace of its own (as root), where port 143 is free."""

import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cluster"))
from cluster_test import Node, USE_NETNS, eventually, free_port, passes_with_engines, psql  # noqa: E402

GREETING = "* OK [CAPABILITY IMAP4rev1 ID]"


def greeting(node, port):
    """The first line the node's IMAP listener at port sends, or ''."""
    script = ("import socket\ntry:\n s = socket.create_connection(('127.0.0.1', %d), timeout=5)\n"
              " print(s.makefile('rb').readline().decode().strip())\nexcept OSError:\n print('')\n"
              % port)
    out = subprocess.run(node.command("/usr/bin/python3", "-c", script), capture_output=True,
                         text=True, timeout=30)
    return out.stdout.strip()


class ImapApp(unittest.TestCase):
    def setUp(self):
        if not USE_NETNS:
            self.skipTest("needs root and network namespaces: port 143 of the host may be taken")
        self.db = "orvo_imap_%d" % os.getpid()
        psql("postgres", "create database %s" % self.db)
        self.node = Node("imap", self.db)

    def tearDown(self):
        self.node.stop()
        psql("postgres", "drop database if exists %s with (force)" % self.db)

    def test_listens_on_the_settings_ports_of_each_pass(self):
        n = self.node
        n.start()
        self.assertTrue(eventually(lambda: greeting(n, 143) == GREETING), n.output())

        port = free_port()
        psql(self.db, "update settings_v2 set updated_at = now(), data = jsonb_set(jsonb_set("
                      "data, '{IMAP,PlainListenPort}', '%d'), '{IMAP,ListenIP}', '\"127.0.0.1\"')"
                      % port)
        psql(self.db, "update cluster_status set data = jsonb_set(data, '{last_restart_ts}', "
                      "to_jsonb(to_char(now() at time zone 'UTC' + interval '1 hour', "
                      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')))")
        self.assertTrue(eventually(lambda: passes_with_engines(n) == 2), n.output())
        self.assertTrue(eventually(lambda: greeting(n, port) == GREETING), n.output())
        self.assertEqual(greeting(n, 143), "")


if __name__ == "__main__":
    unittest.main()
