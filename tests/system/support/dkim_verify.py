#!/usr/bin/python3
# Verifies the topmost DKIM signature of a message with dkimpy, its key
# looked up not in DNS but in the one TXT record given: the record a mail
# domain is told to publish. Arguments: message file, record name, record
# value. Prints what dkimpy says; exit status 0 only for a valid signature.
import logging
import sys

import dkim

message_file, record_name, record_value = sys.argv[1:4]
asked = []


def lookup(name, timeout=5):
    text = name.decode("ascii", "replace").rstrip(".")
    asked.append(text)
    return record_value.encode() if text == record_name else None


logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(message)s")
with open(message_file, "rb") as f:
    ok = dkim.verify(f.read(), logger=logging.getLogger("dkim"), dnsfunc=lookup)
print("asked:", " ".join(asked) or "nothing")
print("verified" if ok else "not verified")
sys.exit(0 if ok else 1)
