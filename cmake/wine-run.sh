#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test program under Wine (the command line is "wine PROGRAM ARGS...")
# and, when it ends with a status other than 0, says so on its last line, so
# that the test stage can tell a process that Wine crashed after the test's
# verdict from a failed test.
"$@"
status=$?
[ "$status" -eq 0 ] || echo "wine-run: exit status $status" >&2
exit "$status"
