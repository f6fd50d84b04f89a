#!/usr/bin/env bash
# scripts/test, unchanged, in a copy of the repository's outline with
# stand-ins for cmake, ctest, npm and node: each stand-in fails when its
# variable asks, and scripts/test must then end non-zero with the summary
# naming the part that failed. The clang build (lock annotations, fuzzers),
# the page checks and the page tests run beside the build and ctest, so this
# is where a failure of theirs must not be lost.
#   test_test.sh SOURCE_DIR
# The stubs' bodies are quoted so that they expand when they run.
# shellcheck disable=SC2016
set -uo pipefail
source_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

repo=$work/repo
stubs=$work/stubs
mkdir -p "$repo/scripts" "$repo/fuzz/parser" "$repo/web/test" "$stubs"
cp "$source_dir/scripts/test" "$repo/scripts/test"
for script in install-deps check-format; do echo 'exit 0' >"$repo/scripts/$script"; done
echo 'raise SystemExit(0)' >"$repo/scripts/check-layering"
touch "$repo/fuzz/parser/CMakeLists.txt" "$repo/web/test/package.json"

# cmake: the fuzz build leaves one fuzzer, which fails when FAIL_FUZZER is set.
cat >"$stubs/cmake" <<'STUB'
#!/usr/bin/env bash
case "$*" in
  *"--target lock_annotated"*) [[ -z ${FAIL_LOCKS:-} ]] || { echo "a guarded member unguarded"; exit 1; } ;;
  *"--build build/asan"*)
    [[ -z ${FAIL_BUILD:-} ]] || { echo "the build broke"; exit 1; }
    mkdir -p build/asan ;;
  *"--build build/fuzz"*)
    [[ -z ${FAIL_FUZZ_BUILD:-} ]] || { echo "the fuzz build broke"; exit 1; }
    mkdir -p build/fuzz/fuzz/parser
    printf '#!/usr/bin/env bash\nexit ${FAIL_FUZZER:+1}\n' >build/fuzz/fuzz/parser/fuzz_parser
    chmod +x build/fuzz/fuzz/parser/fuzz_parser ;;
esac
exit 0
STUB
cat >"$stubs/ctest" <<'STUB'
#!/usr/bin/env bash
[[ -z ${FAIL_CTEST:-} ]] || { echo "90% tests passed, 1 tests failed out of 10"; exit 8; }
echo "100% tests passed, 0 tests failed out of 10"
STUB
cat >"$stubs/node" <<'STUB'
#!/usr/bin/env bash
[[ -z ${FAIL_WEB:-} ]] || { echo "web: 3 passed, 1 failed"; exit 1; }
[[ -z ${CRASH_WEB:-} ]] || { echo "the runner crashed"; exit 1; }
echo "web: 4 passed, 0 failed"
STUB
# npm: the pages' type check and lint, which fail when FAIL_PAGE_CHECKS is set.
cat >"$stubs/npm" <<'STUB'
#!/usr/bin/env bash
[[ -z ${FAIL_PAGE_CHECKS:-} ]] || { echo "a type fault"; exit 1; }
exit 0
STUB
chmod +x "$stubs"/*

# case FAILURE STATUS SUMMARY: scripts/test with FAILURE set ends with STATUS
# and exactly SUMMARY (its lines joined by "|") after "== summary".
case_of() {
  local failure=$1 want_status=$2 want_summary=$3 output status summary
  rm -rf "$repo/build"
  output=$(cd "$repo" && env PATH="$stubs:$PATH" "$failure=1" bash scripts/test 2>&1)
  status=$?
  summary=$(sed -n '/^== summary$/,$p' <<<"$output" | tail -n +2 | paste -sd '|')
  if [[ $status == "$want_status" && $summary == "$want_summary" ]]; then
    echo "ok   $failure"
  else
    echo "FAIL $failure: status $status, summary \"$summary\""
    echo "$output"
    failed=1
  fi
}

checks='checks: ok (format, layering)'
ctest_ok='100% tests passed, 0 tests failed out of 10'
locks_ok='lock annotations: ok (clang -Wthread-safety)'
pages_ok='page checks: ok (types, lint)'
case_of NOTHING 0 "$checks|$ctest_ok|$locks_ok|fuzz: 1 passed, 0 failed|$pages_ok|web: 4 passed, 0 failed"
case_of FAIL_BUILD 1 "$checks|build (asan): FAILED (no ctest, no page tests)|$locks_ok|fuzz: 1 passed, 0 failed|$pages_ok"
case_of FAIL_CTEST 1 "$checks|90% tests passed, 1 tests failed out of 10|$locks_ok|fuzz: 1 passed, 0 failed|$pages_ok|web: 4 passed, 0 failed"
case_of FAIL_LOCKS 1 "$checks|$ctest_ok|lock annotations: FAILED (clang -Wthread-safety)|$pages_ok|web: 4 passed, 0 failed"
case_of FAIL_FUZZ_BUILD 1 "$checks|$ctest_ok|$locks_ok|fuzz: FAILED|$pages_ok|web: 4 passed, 0 failed"
case_of FAIL_FUZZER 1 "$checks|$ctest_ok|$locks_ok|fuzz: 0 passed, 1 failed|$pages_ok|web: 4 passed, 0 failed"
case_of FAIL_PAGE_CHECKS 1 "$checks|$ctest_ok|$locks_ok|fuzz: 1 passed, 0 failed|page checks: FAILED (types, lint)|web: 4 passed, 0 failed"
case_of FAIL_WEB 1 "$checks|$ctest_ok|$locks_ok|fuzz: 1 passed, 0 failed|$pages_ok|web: 3 passed, 1 failed"
case_of CRASH_WEB 1 "$checks|$ctest_ok|$locks_ok|fuzz: 1 passed, 0 failed|$pages_ok|web: FAILED"
exit "$failed"
