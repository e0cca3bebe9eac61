#!/usr/bin/env bash
# Fails when a C++ file differs from the checked-in .clang-format style, or when the page's
# JavaScript (web/ and its Node tests in tests/web) breaks the lint of web/eslint.config.mjs.
# The lint is the eslint pinned in tests/web/package-lock.json, installed once into the build
# folder ($BUILD_DIR, else build) by npm.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || status=1

lint_dir=${BUILD_DIR:-build}/lint_deps
if ! cmp -s tests/web/package-lock.json "$lint_dir/package-lock.json" || [ ! -x "$lint_dir/node_modules/.bin/eslint" ]; then
  mkdir -p "$lint_dir"
  cp tests/web/package.json tests/web/package-lock.json "$lint_dir/"
  npm ci --prefix "$lint_dir" --no-audit --no-fund --loglevel=error >&2
fi
"$lint_dir/node_modules/.bin/eslint" --config web/eslint.config.mjs --max-warnings 0 web tests/web || status=1
exit $status
