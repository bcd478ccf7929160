#!/usr/bin/env bash
# Deliveries of 64 MB per layout, each killed at random system calls, checked
# as the small ones of `make test` are (tests/reliability/crash_e2e_test.cc).
# Usage: tests/integration/crash_large.sh [build directory]; exits 1 on a failure.
set -uo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
exec "$build/postvane_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='CrashE2e.DISABLED_SixtyFourMegabyteDeliveriesKilledAtRandomPoints'
