#!/usr/bin/env bash
# Runs a command (the Python test run of the emulated modules) with the
# sanitizer runtimes preloaded, as an ASan/UBSan-instrumented extension module
# needs when the interpreter itself is not instrumented.
set -euo pipefail
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
# Leak checking stays off: the interpreter and torch keep allocations until exit.
export ASAN_OPTIONS="detect_leaks=0:alloc_dealloc_mismatch=0:new_delete_type_mismatch=0:detect_odr_violation=0:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LD_PRELOAD="$asan:$ubsan${LD_PRELOAD:+:$LD_PRELOAD}"
exec "$@"
