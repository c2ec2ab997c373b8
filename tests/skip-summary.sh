#!/usr/bin/env bash
# skip-summary.sh <junit.xml>: prints how many tests of a CTest run (ctest --output-junit)
# did not run or skipped themselves, each with its reason (the line after GoogleTest's
# "Skipped", or CTest's own message), so that no skip goes unnoticed in CI.
set -euo pipefail

junit=${1:?usage: skip-summary.sh <junit.xml>}
if [ ! -s "$junit" ]; then
    echo "skipped: unknown (no JUnit file $junit)"
    exit 0
fi

awk '
    function unescape(s) {
        gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s); gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&amp;/, "\\&", s)
        return s
    }
    /<testcase / {
        name = ""; if (match($0, /name="[^"]*"/)) name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
        skipped = ($0 ~ /status="(notrun|disabled)"/); reason = ""; wantReason = 0
    }
    skipped && reason == "" && /<skipped message="/ {
        if (match($0, /message="[^"]*"/)) ctestReason = unescape(substr($0, RSTART + 9, RLENGTH - 10))
    }
    skipped && wantReason && reason == "" { if ($0 !~ /^\[/ && $0 != "") reason = unescape($0); wantReason = 0 }
    skipped && /: Skipped$/ { wantReason = 1 }
    skipped && /<\/testcase>/ {
        count++
        if (reason == "") reason = (ctestReason != "" ? ctestReason : "no reason given")
        lines[count] = "  " name ": " reason
        skipped = 0; ctestReason = ""
    }
    END {
        printf "skipped: %d\n", count
        for (i = 1; i <= count; i++) print lines[i]
    }
' "$junit"
