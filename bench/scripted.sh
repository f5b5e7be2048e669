#!/usr/bin/env bash
# The way a user bursts a document by hand today: pdftotext for the routing
# tags, then one qpdf call per recipient (cover first, then that recipient's
# pages). usage: bench/scripted.sh INPUT.pdf COVER.pdf OUT_DIR
set -euo pipefail
input=$1
cover=$2
out=$3
mkdir -p "$out"
pdftotext -raw "$input" "$out/text.txt"
# One line per tagged page: value and 1-based page number. Pages are separated
# by form feeds; the value is the word after the first "xroute:" of the page.
awk 'BEGIN { RS = "\f" }
     {
       n = split($0, w, /[ \t\n]+/)
       for (i = 1; i <= n; i++) {
         if (tolower(w[i]) == "xroute:") {
           v = w[i + 1]
           if (tolower(substr(v, 1, 5)) == "print") v = "print"
           if (v != "") print v, NR
           break
         }
       }
     }' "$out/text.txt" |
  awk '{ if ($1 in pages) pages[$1] = pages[$1] "," $2; else pages[$1] = $2 }
       END { for (v in pages) print v, pages[v] }' >"$out/groups.txt"
while read -r value pages; do
  qpdf --empty --pages "$cover" 1-z "$input" "$pages" -- "$out/$value.pdf"
done <"$out/groups.txt"
