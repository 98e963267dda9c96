# Fails naming a raw control byte in LOG (what a terminal took in, lines ending in a bare newline):
# ESC, CR, or an 8-bit control (raw or as UTF-8).
# Usage: no-raw-control-bytes.py LOG
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8", errors="surrogateescape")
found = re.search("[\x1b\r\x80-\x9f\udc80-\udc9f]", text)
if found:
    print(f"{sys.argv[1]}: {text[max(0, found.start() - 60):found.end() + 20]!r}", file=sys.stderr)
    sys.exit(1)
