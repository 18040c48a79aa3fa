# SPDX-License-Identifier: MIT
# Sourced by the stage scripts: runs ctest so that every test's outcome is
# kept as a line of build/logs/results/LABEL.txt, which scripts/test.sh sums.
#
#   pass NAME
#   fail NAME [exit-crash STATUS]   (the verdict was PASSED, then the process
#                                    ended with STATUS, neither 0 nor 1)
#   skip NAME REASON
#   rerun NAME REASON
# Fields are separated by tabs.

ts_results_dir=${TS_RESULTS_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/logs/results}

# ts_junit_lines REPORT: the result lines of a ctest JUnit report.
ts_junit_lines() {
  awk '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    function attr(line, key,    m) {
      if (match(line, key "=\"[^\"]*\"")) return unescape(substr(line, RSTART + length(key) + 2, RLENGTH - length(key) - 3))
      return ""
    }
    function finish() {
      if (name == "") return
      if (status == "run") print "pass\t" name
      else if (status == "notrun" || status == "disabled") {
        if (reason == "") reason = skip_message
        print "skip\t" name "\t" (reason == "" ? "no reason given" : reason)
      } else {
        crash = (verdict && !failed && exit_status != "" && exit_status != "1") ? "\texit-crash " exit_status : ""
        print "fail\t" name crash
      }
      name = ""
    }
    /<testcase / { finish(); name = attr($0, "name"); status = attr($0, "status")
                   reason = skip_message = exit_status = ""; verdict = failed = after_skip = 0; next }
    name == "" { next }
    { line = $0; sub(/^[ \t]*<system-out>/, "", line) }
    /<skipped / { skip_message = attr($0, "message") }
    line ~ /\[  PASSED  \]/ { verdict = 1 }
    line ~ /\[  FAILED  \]/ { failed = 1 }
    line ~ /^wine-run: exit status [0-9]+$/ { exit_status = $NF }
    # GoogleTest prints "FILE:LINE: Skipped" and then the reason.
    after_skip && reason == "" && line != "" { reason = unescape(line) }
    { after_skip = 0 }
    line ~ /: Skipped$/ { after_skip = 1 }
    line ~ /^SKIP: / && reason == "" { reason = unescape(substr(line, 7)) }
    /<\/testcase>/ { finish() }
    END { finish() }
  ' "$1"
}

# ts_ctest LABEL CTEST-ARGS...: runs ctest once; its outcomes go to
# LABEL.txt, which it replaces. Returns ctest's status.
ts_ctest() {
  local label=$1 status=0
  shift
  mkdir -p "$ts_results_dir"
  local report="$ts_results_dir/$label.xml"
  rm -f "$report"
  ctest "$@" --output-junit "$report" || status=$?
  if [ -f "$report" ]; then
    ts_junit_lines "$report" >"$ts_results_dir/$label.txt"
  else
    echo "ts_ctest: ctest wrote no report for $label" >&2
    status=${status/#0/1}
  fi
  return "$status"
}
