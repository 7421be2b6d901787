"""Reads an exported Maildir tree back with Python's mailbox module and prints,
per folder directory and message, the flags and the SHA-256 of the bytes."""
import hashlib
import mailbox
import os
import sys

root = sys.argv[1]
for dirpath, dirnames, filenames in sorted(os.walk(root)):
    dirnames.sort()
    if not all(os.path.isdir(os.path.join(dirpath, d)) for d in ("cur", "new", "tmp")):
        continue
    md = mailbox.Maildir(dirpath, factory=None, create=False)
    rel = os.path.relpath(dirpath, root)
    for key in sorted(md.keys()):
        msg = md[key]
        with md.get_file(key) as f:
            data = f.read()
        print(rel, msg.get_flags(), hashlib.sha256(data).hexdigest())
