# Helpers every room uses to declare its libraries, COM deliverables,
# programs, tests and benchmarks, so that warnings, sanitizers and test
# registration stay the same everywhere.
include_guard(GLOBAL)
include(CMakeParseArguments)
include(${CMAKE_CURRENT_LIST_DIR}/HvIdl.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/HvCom.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/HvResources.cmake)

set(HV_WARNINGS -Wall -Wextra -Wshadow=local
    -Wno-unused-parameter -Wno-missing-field-initializers)
# Warnings are errors in the project's own builds (scripts/build.sh and CI
# turn this on); a user's own configure does not fail on a new compiler's
# warnings.
option(HV_WERROR "Treat warnings as errors" OFF)
if(HV_WERROR)
  list(APPEND HV_WARNINGS -Werror)
  # g++ 12 at -O2/-O3 reports overlaps and overflows inside libstdc++'s own
  # string and algorithm code that cannot happen (std::string copies and
  # vector inserts, once inlined); they stay warnings there, not errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND HV_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=stringop-overread
                            -Wno-error=array-bounds)
  endif()
endif()

set(HV_SANITIZE "" CACHE STRING "Sanitizers to build with: address;undefined or thread")
if(HV_SANITIZE)
  string(REPLACE ";" "," _hv_san "${HV_SANITIZE}")
  add_compile_options(-fsanitize=${_hv_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_hv_san})
endif()

# Thread-locals in the initial-exec model.  The project's shared libraries
# are also loaded with dlopen: the in-process servers, and whichever
# libraries they need that the loading program does not link.  Such a
# module's thread-locals would otherwise live in blocks glibc mallocs on
# each thread's first use, and GCC's LeakSanitizer misreads a block that
# starts 16 bytes into a page (it takes the ASan chunk header in front of
# it for glibc's own) and crashes in its pointer scan at exit.  In this
# model a module's thread-locals sit in the static TLS block however it is
# loaded (glibc keeps room there for modules loaded later; the project's
# take a few hundred bytes), and each access is a plain offset.
add_compile_options(-ftls-model=initial-exec)

# The system libraries the project's modules bring in whose thread-locals
# are of the dynamic model: libjpeg through the raster engine, GnuTLS and
# its helpers through libcurl.  A program that does not link them gets
# them with a module dlopen loads, and their thread-locals then live in
# the malloc'd blocks LeakSanitizer misreads (above); they are not ours to
# compile.  Under AddressSanitizer every program links them, so the loader
# places them in the static TLS block at start-up.
set(_hv_startup_tls_libs)
if("address" IN_LIST HV_SANITIZE)
  foreach(soname libjpeg.so.62 libgnutls.so.30 libp11-kit.so.0 libcom_err.so.2)
    find_library(_hv_lib_${soname} NAMES ${soname})
    if(_hv_lib_${soname})
      list(APPEND _hv_startup_tls_libs ${_hv_lib_${soname}})
    endif()
  endforeach()
endif()
function(_hv_startup_tls target)
  if(_hv_startup_tls_libs)
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" ${_hv_startup_tls_libs} "-Wl,--pop-state")
  endif()
endfunction()

function(_hv_common target)
  target_compile_options(${target} PRIVATE ${HV_WARNINGS})
endfunction()

# _hv_record_install(<target> <kind>): a library or program declared outside
# the test, benchmark, fuzz and example folders, and not marked a test
# helper where it is declared (hv_program's TEST_HELPER), is part of the package
# (cmake/HvInstall.cmake installs what is recorded here).  Those declared
# under engines/ stand in for outside engines and go to the package's
# private folder, as do targets that set HV_INSTALL_PRIVATE themselves.
function(_hv_record_install target kind)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "(^|/)(tests|bench|benchmarks|fuzz|helpers|testing|examples)(/|$)")
    return()
  endif()
  if(rel MATCHES "^engines(/|$)")
    set_target_properties(${target} PROPERTIES HV_INSTALL_PRIVATE ON)
  endif()
  set_property(GLOBAL APPEND PROPERTY HV_INSTALL_${kind} ${target})
endfunction()

# hv_library(<name> [SHARED|STATIC|INTERFACE] SOURCES ... [PUBLIC_LIBS ...]
#            [PRIVATE_LIBS ...] [INCLUDE ...])
# SOURCES may name directories: every .cpp below them is compiled.
function(hv_library name)
  cmake_parse_arguments(A "SHARED;STATIC;INTERFACE" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${s}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${s}/*.c)
      list(APPEND srcs ${found})
    else()
      list(APPEND srcs ${s})
    endif()
  endforeach()
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_INCLUDE})
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_LIBS})
    return()
  endif()
  if(A_STATIC)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} SHARED ${srcs})
    _hv_record_install(${name} LIBRARIES)
  endif()
  _hv_common(${name})
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# hv_program(<name> [TEST_HELPER] SOURCES ... [LIBS ...])
# TEST_HELPER: a program the tests start (a child, a stub peer, a writer
# of fixtures), not part of the package, wherever it is declared.
function(hv_program name)
  cmake_parse_arguments(A "TEST_HELPER" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _hv_startup_tls(${name})
  _hv_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(NOT A_TEST_HELPER)
    _hv_record_install(${name} PROGRAMS)
  endif()
endfunction()

# hv_room_label(<var>): the room a directory belongs to (its first folder
# below the source root: platform, repoclient, rasterkit, ...), which every
# test carries as a label so that one room runs alone (ctest -L rasterkit).
function(hv_room_label var)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" room "${rel}")
  if(NOT room)
    set(room top)
  endif()
  set(${var} ${room} PARENT_SCOPE)
endfunction()

# The test suites share one precompiled header: GoogleTest, GoogleMock and
# the standard headers most suites include, which take most of a test
# file's compile time.  It is built once, by the program hv_tests_pch
# (compiled exactly as a suite is), and every suite reuses it; HV_PCH=OFF
# compiles each file alone.  Under ccache, the compiles that use it are
# cached with the sloppiness ccache needs for precompiled headers.
option(HV_PCH "Precompile the headers the test suites share" ON)
set(HV_TESTS_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <sstream> <string> <thread> <vector>)
function(_hv_pch_launcher target)
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${launcher}")
  endif()
endfunction()
function(_hv_tests_pch name)
  if(NOT HV_PCH)
    return()
  endif()
  if(NOT TARGET hv_tests_pch)
    add_executable(hv_tests_pch ${CMAKE_SOURCE_DIR}/cmake/tests_pch.cpp)
    _hv_common(hv_tests_pch)
    target_link_libraries(hv_tests_pch PRIVATE GTest::gtest_main GTest::gmock)
    target_precompile_headers(hv_tests_pch PRIVATE ${HV_TESTS_PCH_HEADERS})
    _hv_pch_launcher(hv_tests_pch)
  endif()
  target_precompile_headers(${name} REUSE_FROM hv_tests_pch)
  _hv_pch_launcher(${name})
endfunction()

# hv_tests(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# LABELS tsan: the suite's threaded tests also run under ThreadSanitizer in CI.
# Every test also carries its room's label (hv_room_label).
# One GoogleTest executable; every test case becomes one CTest test, run
# in its own process.
function(hv_tests name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${s}/*.cpp)
      list(APPEND srcs ${found})
    else()
      list(APPEND srcs ${s})
    endif()
  endforeach()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${srcs})
  _hv_startup_tls(${name})
  _hv_common(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${A_LIBS})
  _hv_tests_pch(${name})
  hv_room_label(room)
  # Tesseract's OpenMP teams (in the OCR engines and the hosts the tests
  # start, which inherit the environment) are held to one thread: with many
  # suites at once, spinning worker threads of every process starve each
  # other's main threads past their time-outs.  A suite that needs a
  # time-out of its own is a slow one: its tests start first (CTest runs
  # the costliest first), so that a run on a fresh tree, which has no
  # measured costs yet, does not end waiting on them alone.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT} ENVIRONMENT "OMP_THREAD_LIMIT=1")
  # The labels (a list, which the discovery script would split) are set by
  # a file CTest includes after the discovered tests, on their names.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(CONFIGURE OUTPUT ${labels_file} @ONLY CONTENT
       "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${room};${A_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  # Suites labelled tsan are built by the target hv_tsan_tests, which CI's
  # ThreadSanitizer run builds and runs with ctest -L tsan.
  if("tsan" IN_LIST A_LABELS)
    if(NOT TARGET hv_tsan_tests)
      add_custom_target(hv_tsan_tests)
    endif()
    add_dependencies(hv_tsan_tests ${name})
  endif()
endfunction()

# hv_usage_test(<name> EXIT <code> MATCHES <regex>... COMMAND <program> <args>...):
# a test that a program answers a command line (say --help, or a word it
# does not know) with the exit code and output it should.  The test carries
# its room's label.
function(hv_usage_test name)
  cmake_parse_arguments(A "" "EXIT" "MATCHES;COMMAND" ${ARGN})
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  hv_room_label(room)
  list(GET A_COMMAND 0 program)
  if(TARGET ${program})
    list(POP_FRONT A_COMMAND)
    list(PREPEND A_COMMAND "$<TARGET_FILE:${program}>")
  endif()
  # Lists travel to the script joined by words no command or pattern holds.
  list(JOIN A_MATCHES "%%" matches)
  list(JOIN A_COMMAND "%%" command)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" -DEXIT=${A_EXIT} "-DMATCHES=${matches}"
                                -P ${CMAKE_SOURCE_DIR}/cmake/HvUsageTest.cmake)
  set_tests_properties(${name} PROPERTIES LABELS ${room})
endfunction()

# hv_leaves_nothing_test(<name> [LABELS ...] [ENVIRONMENT var=value...]
#                        COMMAND <program> <args>...): a test that runs the
# command (a target's name stands for its file) with TMPDIR set to a fresh
# folder of its own, and fails when the command fails or leaves anything in
# that folder (cmake/HvLeavesNothingTest.cmake): what a test or a benchmark
# makes there it removes, however its run ends.  A benchmark is run briefly
# (its arguments choose a small case).  The test carries its room's label
# and LABELS.
function(hv_leaves_nothing_test name)
  cmake_parse_arguments(A "" "" "LABELS;ENVIRONMENT;COMMAND" ${ARGN})
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  list(GET A_COMMAND 0 program)
  if(TARGET ${program})
    list(POP_FRONT A_COMMAND)
    list(PREPEND A_COMMAND "$<TARGET_FILE:${program}>")
  elseif(NOT IS_ABSOLUTE "${program}")
    return()  # a target this configuration does not build (benchmarks off)
  endif()
  hv_room_label(room)
  list(JOIN A_COMMAND "%%" command)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}"
                                -DDIR=${CMAKE_CURRENT_BINARY_DIR}/${name}.tmp
                                -P ${CMAKE_SOURCE_DIR}/cmake/HvLeavesNothingTest.cmake)
  set_tests_properties(${name} PROPERTIES LABELS "${room};leftovers;${A_LABELS}")
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
endfunction()

# hv_benchmark(<name> SOURCES ... [LIBS ...]): built, not run by CTest.
function(hv_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT HV_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _hv_startup_tls(${name})
  _hv_common(${name})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${A_LIBS})
endfunction()

# hv_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir] [SEEDS program]): a
# libFuzzer target, built only with HV_FUZZ=ON under clang.  CORPUS is the
# committed corpus (every input that ever failed the target is kept there);
# SEEDS a program of the build that writes seed inputs into the directory it
# is given.  The build writes <build>/fuzzers.txt, one target a line:
# "name|binary|corpus|seed program", which .ci/run walks to run each target
# for a bounded time.
if(HV_FUZZ)
  # Coverage for libFuzzer in every library the targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
function(_hv_write_fuzzers)
  get_property(entries GLOBAL PROPERTY HV_FUZZERS)
  set(lines "")
  foreach(e IN LISTS entries)
    string(REPLACE "|" ";" parts "${e}")
    list(GET parts 0 fname)
    list(GET parts 1 corpus)
    list(GET parts 2 seeds)
    set(seedfile "")
    if(seeds)
      set(seedfile "$<TARGET_FILE:${seeds}>")
    endif()
    string(APPEND lines "${fname}|$<TARGET_FILE:${fname}>|${corpus}|${seedfile}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${lines}")
endfunction()
function(hv_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT HV_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _hv_startup_tls(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  get_property(known GLOBAL PROPERTY HV_FUZZERS)
  if(NOT known)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _hv_write_fuzzers)
  endif()
  set_property(GLOBAL APPEND PROPERTY HV_FUZZERS "${name}|${A_CORPUS}|${A_SEEDS}")
endfunction()
