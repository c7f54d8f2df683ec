#!/usr/bin/env bash
# The driver's own test: each fault of the faulty target must end a short run with a failure
# and leave its input in the regressions folder, and a replay of that folder must fail again.
set -u
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
for fault in overflow leak leak-sometimes spin memory property thread throw thread-throw abort \
  undefined magic magic-number; do
  out="$dir/$fault"
  KV_FUZZ_FAULT=$fault "$bin" --seconds 30 --regressions "$out" >"$dir/log" 2>&1
  rc=$?
  saved=$(ls "$out" 2>/dev/null | wc -l)
  if [ "$rc" -eq 0 ] || [ "$saved" -ne 1 ]; then
    echo "fault $fault: status $rc, $saved inputs saved"
    tail -n 20 "$dir/log"
    status=1
    continue
  fi
  if KV_FUZZ_FAULT=$fault "$bin" --regressions "$out" >"$dir/log" 2>&1; then
    echo "fault $fault: the saved input replays without failing"
    status=1
  fi
done
# Without a fault the same run passes.
if ! "$bin" --seconds 2 >"$dir/log" 2>&1; then
  echo "no fault: the run failed"
  tail -n 20 "$dir/log"
  status=1
fi
exit $status
