#!/usr/bin/env bash
# Installs what is missing, builds the program, and starts BrimTrace Print. Everything but the
# program itself writes to standard error: with --headless, standard output carries its JSON lines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
scripts/build.sh --target brimtrace-print
exec "${BUILD_DIR:-build}/src/main/brimtrace-print" "$@"
