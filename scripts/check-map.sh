#!/bin/sh
# Fails when a folder of the tree is missing from docs/map.md. A folder is
# on the map when it is named there (`path/`), or when it lies inside a
# named folder's src/, include/, tests/, res/ or corpus/ folder.
# Folders the map names that the tree does not hold are listed, not failed.
cd "$(dirname "$0")/.."
map=docs/map.md
[ -f "$map" ] || { echo "check-map: $map is missing" >&2; exit 1; }
git ls-files | python3 -c '
import re, sys
map_text = open(sys.argv[1], encoding="utf-8").read()
named = set(re.findall(r"`([A-Za-z0-9_.][A-Za-z0-9_./-]*)/`", map_text))
inner = {"src", "include", "tests", "res", "corpus"}
folders = set()
for line in sys.stdin:
    parts = line.rstrip("\n").split("/")[:-1]
    for i in range(1, len(parts) + 1):
        folders.add("/".join(parts[:i]))
def covered(d):
    if d in named:
        return True
    parts = d.split("/")
    for i in range(1, len(parts)):
        if "/".join(parts[:i]) in named and parts[i] in inner:
            return True
    return False
missing = sorted(d for d in folders if not covered(d))
tops = {d for d in folders if "/" not in d}
for d in sorted(n for n in named - folders if n.split("/")[0] in tops or "/" in n):
    print("check-map: on the map, not in the tree: " + d + "/")
for d in missing:
    print("check-map: not on the map: " + d + "/", file=sys.stderr)
sys.exit(1 if missing else 0)
' "$map"
