#!/usr/bin/env bash
# Fails when a C++ file of the tree is not formatted as .clang-format says;
# lists the files. scripts/format_check.sh --fix formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[ "${1:-}" = "--fix" ] && fix=1
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ $fix -eq 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
drift=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || drift+=("$f")
done
if [ ${#drift[@]} -gt 0 ]; then
  echo "not formatted (run scripts/format_check.sh --fix):"
  printf '  %s\n' "${drift[@]}"
  exit 1
fi
echo "${#files[@]} files formatted"
