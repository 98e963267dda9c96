# Warnings are errors on our own code only; third-party headers come in as system headers.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wimplicit-fallthrough -Werror)
  # GCC 12's optimiser reports out-of-bounds copies inside libstdc++'s own vector insert at -O2 and
  # above where there are none (GCC bugs 105651, 107852), overlapping copies inside std::string's
  # own operator+ (GCC bug 105329) and a nested std::optional as "may be used uninitialized" after
  # inlining (GCC bug 80635); those diagnostics are left to the sanitizer run and to clang, which
  # check the same code for real.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
      -Wno-restrict -Wno-maybe-uninitialized)
  endif()
  if(CORVANE_TESTING)
    target_compile_definitions(${target} PUBLIC CORVANE_TESTING=1)
  endif()
endfunction()

# nlohmann/json 3.11.2's C++20 comparison operators leave `std::string == Json` without a viable
# candidate under clang (gcc takes the rewritten member); its C++17 operators compare the same way
# and compile under both. Clang builds the sanitizer and fuzzing configurations.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(JSON_HAS_THREE_WAY_COMPARISON=0)
endif()

# CORVANE_SANITIZE picks the sanitizer build: ON or "address" for AddressSanitizer with UBSan,
# "thread" for ThreadSanitizer. Each runtime needs a build of its own. Line tables only (-g1, after
# the build type's -g): reports keep their file and line. The programs themselves are linked
# without them and position-dependent (corvane_program_size_limits): the actuator reads its own
# file, and the controller's, under a 64 MiB limit when it measures itself, and the sanitizers'
# and the fuzzer's instrumentation leave little room below it.
# The sanitizer builds link some forty programs, each carrying its libraries' instrumentation:
# LLVM's linker links them several times faster than the system's, and resolves the same symbols.
# The one of the compiler's own version, by the name its package gives it (ld.lld-16 for clang 16):
# the unversioned name belongs to another package.
if(CORVANE_SANITIZE)
  string(REGEX MATCH "^[0-9]+" _corvane_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  add_link_options(-fuse-ld=lld-${_corvane_clang_major})
  # Their libraries are thin archives, which name the objects instead of holding a second copy of
  # them: the instrumented objects of the address build alone come to over a gigabyte, and CI's
  # machine may have little disk.
  foreach(_language C CXX)
    set(CMAKE_${_language}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${_language}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
if(CORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
elseif(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz targets (fuzz/) share the address build: every library carries the fuzzer's coverage
# instrumentation, which the sanitizer runtime answers in the test programs, and only the targets
# link the fuzzer's own runtime. One clang build thus serves the sanitizer suite and the fuzzing.
# Only the libraries and the targets are instrumented (corvane_fuzz_coverage): the test programs and
# the test kit have no use for it, and it made up a quarter of compiling each test source, which CI
# compiles all of.
option(CORVANE_FUZZ "Build the fuzz targets (clang, with CORVANE_SANITIZE=address)" OFF)
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (libFuzzer)")
  endif()
  if(NOT CORVANE_SANITIZE OR CORVANE_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "CORVANE_FUZZ needs CORVANE_SANITIZE=address: findings are memory errors and undefined behaviour")
  endif()
endif()
function(corvane_fuzz_coverage target)
  if(CORVANE_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The sanitizer builds, which CI compiles in full, spend most of each file's front end on the same
# standard-library and JSON headers (and the test framework's, in a test program): they are parsed
# once per build, into one precompiled header for the libraries (made with corvane_platform) and one
# for the test programs (made with the test kit's smaller library, corvane_unit_test_support), which
# every other library or test program reuses.
# Every target of a build compiles with the same sanitizer, warning and language options (a target
# reusing the libraries' header, their fuzzing coverage as well), and the
# headers depend on none of our own definitions. The release and debug builds compile without one
# (CI's g++ check, which compiles every source by itself from the debug build's commands, reads the
# same headers once as well: a file missing an include of ours fails there, but not one that uses
# one of these headers without including it).
set(_corvane_precompiled <algorithm> <functional> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <vector> <nlohmann/json.hpp>)
# The same headers as files to include, for CI's g++ check of every source by itself (.ci/run),
# which reads them once for every source it checks: library.hpp for the libraries' sources, test.hpp
# for the test programs'.
set(_corvane_precompiled_lines)
foreach(_header ${_corvane_precompiled})
  string(APPEND _corvane_precompiled_lines "#include ${_header}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/precompiled/library.hpp "${_corvane_precompiled_lines}")
file(WRITE ${CMAKE_BINARY_DIR}/precompiled/test.hpp "${_corvane_precompiled_lines}#include <gtest/gtest.h>\n")
function(corvane_precompiled_headers target)
  cmake_parse_arguments(A "TEST" "" "" ${ARGN})
  if(NOT CORVANE_SANITIZE)
    return()
  endif()
  set(maker corvane_platform)
  set(headers ${_corvane_precompiled})
  if(A_TEST)
    set(maker corvane_unit_test_support)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(target STREQUAL maker)
    target_precompile_headers(${target} PRIVATE ${headers})
  else()
    target_precompile_headers(${target} REUSE_FROM ${maker})
  endif()
endfunction()

# The sanitizer builds compile each library and each test program as one source: its files,
# included one after another. Each file instantiates the same templates of JSON and the standard
# library (and of the test framework and the test kit, in a test program), and compiling them under
# the sanitizers' instrumentation took as long again as the file's own code; together, a target's
# files compile in about two fifths of the time they took one by one. The release build (a build
# without the test seams, which the run command compiles) does the same with its libraries: its
# optimiser spent most of each file's time on the same instantiations. A name a file keeps to itself
# (in an unnamed namespace) is therefore unique within its target: a second one is a redefinition in
# these builds. The debug build, whose compile commands CI's g++ check reads, still compiles each
# file alone, and that check compiles every source of ours by itself (.ci/run): a file missing an
# include of its own fails there. The platform library leaves a few files out of its one source
# (platform/CMakeLists.txt); the test kit's libraries compile as one source each too, so a program
# linking the kit links all of it (tests/support/CMakeLists.txt).
# g++ takes the files a unity source includes for headers, and so a class of one file whose members
# use that file's unnamed namespace for a header's class that every includer would see differently
# (-Wsubobject-linkage): each file still compiles alone in the g++ check, where the warning stands.
function(corvane_unity_build target)
  if(CORVANE_SANITIZE OR NOT CORVANE_TESTING)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# One static library per source folder: every .cpp below the folder except program entry files
# (*_main.cpp), which become executables.
function(corvane_library target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  if(NOT CORVANE_TESTING)
    list(FILTER sources EXCLUDE REGEX "_testing\\.cpp$")
  endif()
  if(NOT sources)
    # A folder whose subsystem has no code yet still gives a library, so links stay the same.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${placeholder} "namespace corvane {}\n")
    set(sources ${placeholder})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS})
  corvane_warnings(${target})
  corvane_fuzz_coverage(${target})
  corvane_precompiled_headers(${target})
  corvane_unity_build(${target})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(TARGET ${target} PROPERTY CORVANE_FOLDER ${folder})
  corvane_layering_check(${target} ${folder} ${A_DEPS})
endfunction()

# A library's folder includes only its own headers and those of the libraries it links directly
# (cmake/LayeringCheck.cmake), checked before the library compiles: a header of a layer above, or
# of one beside it that it does not link, fails the build. Third-party targets have no folder.
function(corvane_layering_check target folder)
  set(allowed ${folder})
  foreach(dependency ${ARGN})
    if(TARGET ${dependency})
      get_property(dependency_folder TARGET ${dependency} PROPERTY CORVANE_FOLDER)
      if(dependency_folder)
        list(APPEND allowed ${dependency_folder})
      endif()
    endif()
  endforeach()
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.hpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_layering.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DFOLDER=${folder} "-DALLOWED=${allowed}"
      -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/LayeringCheck.cmake
    DEPENDS ${checked} ${PROJECT_SOURCE_DIR}/cmake/LayeringCheck.cmake
    COMMENT "Checking the includes of ${folder}" VERBATIM)
  add_custom_target(${target}_layering DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layering)
endfunction()

# A program measured by the runtime checks stays below their size limit in the sanitizer builds:
# its reports keep function names, the unit tests keep file and line.
function(corvane_program_size_limits target)
  if(CORVANE_SANITIZE)
    # Position-dependent, so the instrumentation's many data pointers need no relocation entries.
    target_link_options(${target} PRIVATE -Wl,--strip-debug -no-pie)
  endif()
endfunction()

function(corvane_program target main_source)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(${target} ${main_source})
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  corvane_warnings(${target})
  corvane_program_size_limits(${target})
endfunction()

# A test or benchmark that runs the system's main job: the three built programs it starts (the
# controller comes pinned in the distribution it lays out) and the administration tool, by path.
function(corvane_main_job_programs target)
  add_dependencies(${target} corvane-requester-actuator corvane-requester-browser-worker
    corvane-development-administrator)
  target_compile_definitions(${target} PRIVATE
    CORVANE_ACTUATOR_PATH="$<TARGET_FILE:corvane-requester-actuator>"
    CORVANE_BROWSER_WORKER_PATH="$<TARGET_FILE:corvane-requester-browser-worker>"
    CORVANE_DEVELOPMENT_ADMINISTRATOR_PATH="$<TARGET_FILE:corvane-development-administrator>")
endfunction()
