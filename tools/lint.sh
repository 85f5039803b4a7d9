#!/usr/bin/env bash
# Checks the C++ sources under src/ and tests/ with clang-format and
# clang-tidy (the settings in .clang-format and .clang-tidy at the root).
# Usage: tools/lint.sh [--fix-format] [FILE...]   (default: every .h/.cpp)
#
# clang-tidy 16 is used: Debian's default clang-tidy 14 cannot parse g++ 12's
# <expected>. clang 16 names C++23 "c++2b" and reports concepts at a level
# below the one libstdc++ 12 asks of <expected>, so the compile commands are
# adjusted for it (the code itself builds with g++ only).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
fix=0
if [ "${1:-}" = "--fix-format" ]; then fix=1; shift; fi

format=clang-format
tidy=clang-tidy-16
for tool in "$format" "$tidy"; do
  command -v "$tool" >/dev/null || { echo "lint: $tool missing (run tools/install-deps.sh)"; exit 2; }
done

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp')
fi
[ ${#files[@]} -gt 0 ] || { echo "lint: no files"; exit 0; }

status=0
echo "== clang-format"
if [ "$fix" = 1 ]; then
  "$format" -i "${files[@]}"
else
  "$format" --dry-run -Werror "${files[@]}" || status=1
fi

echo "== clang-tidy"
build="$repo/build/lint"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Generated sources (embedded data) must exist for the includes to resolve.
cmake --build "$build" --target velmora_core >/dev/null
sed 's/-std=c++23/-std=c++2b/g' "$build/compile_commands.json" > "$build/compile_commands.tidy.json.tmp"
mkdir -p "$build/tidy"
mv "$build/compile_commands.tidy.json.tmp" "$build/tidy/compile_commands.json"

sources=()
for f in "${files[@]}"; do
  # Other systems' files are not compiled here, so clang-tidy cannot check them.
  case "$f" in *_darwin.cpp | *_windows.cpp) ;; *.cpp) sources+=("$f") ;; esac
done
if [ ${#sources[@]} -gt 0 ]; then
  printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 "$tidy" -p "$build/tidy" --quiet \
    --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
    --extra-arg=-Wno-builtin-macro-redefined \
    > "$build/tidy.log" 2>&1 || status=1
  grep -E -A3 '(warning|error):' "$build/tidy.log" || true
fi

if [ "$status" = 0 ]; then echo "lint: clean"; else echo "lint: problems found"; fi
exit "$status"
