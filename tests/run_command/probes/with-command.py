# Gives the run bundle of the lines in FILE the command COMMAND (/bin/sh -c COMMAND).
# Usage: with-command.py FILE COMMAND
import json, re, sys
lines = open(sys.argv[1]).read()
command = json.dumps(sys.argv[2]).replace("'", "\\u0027")
lines = re.sub(r'("argv":\["[^"]*","-c",)"(?:[^"\\]|\\.)*"', lambda match: match.group(1) + command, lines)
open(sys.argv[1], "w").write(lines)
