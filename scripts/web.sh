#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the page (the web preset: build/web/site/), installing what is
# missing, and serves it at http://127.0.0.1:8000/ with Python's http.server,
# on the loopback interface only. Ctrl-C stops it.
#   TS_WEB_PORT   the port (default 8000)
set -euo pipefail
cd "$(dirname "$0")/.."
port=${TS_WEB_PORT:-8000}
case "$port" in ''|*[!0-9]*) echo "web.sh: TS_WEB_PORT must be a number" >&2; exit 2 ;; esac
command -v emcc >/dev/null && [ -d /usr/share/nodejs/acorn ] || scripts/deps.sh web
command -v python3 >/dev/null || scripts/deps.sh python
cmake --preset web >/dev/null
cmake --build --preset web
echo "web.sh: serving build/web/site at http://127.0.0.1:$port/ (build/web/site/index.html also works opened from disk)"
exec python3 -m http.server "$port" --bind 127.0.0.1 --directory build/web/site
