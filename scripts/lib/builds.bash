# The build directories the scripts share, configured one way each. Sourced by scripts/test and
# scripts/fuzz; `root` names the checkout.
#   configure_build debug     build/        gcc, without sanitizers, each file alone: CI checks
#                                           every source with g++ from its compile commands; the
#                                           constant-time check runs one program under valgrind
#   configure_build address   build-asan/   clang, AddressSanitizer and UBSan, with the fuzz targets:
#                                           the test build
#   configure_build thread    build-tsan/   clang, ThreadSanitizer
# Sets `build` to the directory.

# The sanitizer runtimes turn the addresses of their reports into files and lines with this.
sanitizer_symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer

configure_build() {
  local configure=(-DCMAKE_BUILD_TYPE=Debug -DCORVANE_TESTING=ON)
  local compiler=()
  case "$1" in
    debug) build="$root/build" ;;
    address)
      build="$root/build-asan"
      compiler=(clang-16 clang++-16)
      configure+=(-DCORVANE_SANITIZE=address -DCORVANE_FUZZ=ON)
      ;;
    thread)
      build="$root/build-tsan"
      compiler=(clang-16 clang++-16)
      configure+=(-DCORVANE_SANITIZE=thread)
      ;;
    *)
      echo "unknown build: $1" >&2
      return 2
      ;;
  esac
  if [ ${#compiler[@]} -gt 0 ]; then
    # A directory configured with another compiler (an earlier gcc sanitizer build) starts afresh.
    if [ -f "$build/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*${compiler[1]}\$" "$build/CMakeCache.txt"; then
      rm -rf "$build"
    fi
    configure+=(-DCMAKE_C_COMPILER="${compiler[0]}" -DCMAKE_CXX_COMPILER="${compiler[1]}")
  fi
  cmake -S "$root" -B "$build" -G Ninja "${configure[@]}"
}
