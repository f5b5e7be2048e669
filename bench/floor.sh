#!/usr/bin/env bash
# The floor of text extraction on N cores: pdftotext -raw over the file in N
# stretches of pages at once, each into a file of its own.
# usage: floor.sh PDF PAGES WORKERS OUT_PREFIX
set -euo pipefail
pdf=$1 pages=$2 workers=$3 out=$4
pids=()
for w in $(seq 0 $((workers - 1))); do
  first=$((pages * w / workers + 1))
  last=$((pages * (w + 1) / workers))
  [ "$first" -le "$last" ] || continue
  pdftotext -raw -f "$first" -l "$last" "$pdf" "$out.$w.txt" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
