# Test executables, their groups, the ThreadSanitizer job's selection, fuzz
# targets and the sanitizer options (included by cmake/Prendix.cmake).
#
#   prendix_test(NAME <target> SRCS ... DEPS ... [SHARDS <n>] [LAZY_SCHEMAS] [LINE_TABLES]
#                [CONCURRENT_SRCS ... CONCURRENT_DEPS ...])
#     One gtest executable for a component's *_test.cc files, registered as one
#     CTest test named <target> that runs all of them in one process (a failing
#     run prints the names of its failing tests) within PRENDIX_TEST_TIMEOUT.
#     With SHARDS, n CTest tests <target>/0 .. <target>/n-1 each run a share.
#     Every linked schema file is registered before the tests run
#     (testing/register_linked_schemas.cc); LAZY_SCHEMAS leaves that out.
#     The test's own sources get PRENDIX_TEST_COMPILE_OPTIONS (no debug
#     information in the test build); LINE_TABLES keeps line tables for a test
#     that reads the file and line of its own code at run time.
#     CONCURRENT_SRCS and CONCURRENT_DEPS are for a test whose other tests need
#     far more than its *Concurrent* tests: the ThreadSanitizer build compiles
#     its test files that name such a test with CONCURRENT_SRCS in place of its
#     other sources and links CONCURRENT_DEPS in place of DEPS (see
#     _prendix_concurrent_sources); other builds ignore both.

# The ThreadSanitizer build runs only the tests named *Concurrent*
# (scripts/tsan.sh), and finds the executables that hold them itself: a test
# executable whose sources name "Concurrent" (a test macro holds the whole
# test name on one line; a mention elsewhere only adds an executable) is built
# there from only its test files that name it and its other sources
# (helpers), and joins prendix_concurrent_tests, the job's one target, and the
# CTest tests labelled `concurrent`. Any other test executable is declared
# (other targets may name it) but neither built nor run. The build is
# configured again when a source changes, so a file that gains such a test
# joins.
function(_prendix_concurrent_sources out found)
  set(_kept)
  set(${found} FALSE PARENT_SCOPE)
  foreach(_src ${ARGN})
    get_filename_component(_abs ${_src} ABSOLUTE)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${_abs}" NORMALIZE _in_build)
    set(_hits)
    if(NOT _in_build)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_abs})
      file(STRINGS ${_abs} _hits REGEX "Concurrent" LIMIT_COUNT 1)
    endif()
    if(_hits)
      set(${found} TRUE PARENT_SCOPE)
    elseif(_src MATCHES "_test\\.cc$")
      continue()
    endif()
    list(APPEND _kept ${_src})
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

# The ThreadSanitizer job's target: every test executable found above (the
# top-level CMakeLists.txt calls it last).
function(prendix_concurrent_tests_target)
  if(NOT PRENDIX_TSAN)
    return()
  endif()
  get_property(_tests GLOBAL PROPERTY PRENDIX_CONCURRENT_TESTS)
  if(NOT _tests)
    message(FATAL_ERROR "no test executable names a *Concurrent* test")
  endif()
  add_custom_target(prendix_concurrent_tests)
  add_dependencies(prendix_concurrent_tests ${_tests})
  list(LENGTH _tests _count)
  message(STATUS "ThreadSanitizer job: ${_count} test executables with *Concurrent* tests")
endfunction()

# The test build groups test executables (PRENDIX_TEST_GROUPS): the tests of
# all components under one directory of the tree (src/net, src/privacy, ...,
# testing, bench) are compiled as one translation unit and linked into one
# executable, prendix_tests_<directory>. Each test executable costs a compile
# and a link whose fixed part (the compiler's and linker's start, the
# precompiled header, the test framework's code) was most of a small test's
# build. A component's test keeps its name: its CTest test runs the group's
# executable on the test files it lists (cmake/test_group_main.cc), in its own
# process and directory as before; its target builds the group, and a script
# of its name in its build directory runs the group the same way, passing on
# its arguments (--gtest_filter and the like). A test that is sharded, reads
# its own line tables, checks lazy schema registration, has sources generated
# at build time or is named in PRENDIX_TESTS_ALONE keeps an executable of its
# own.
option(PRENDIX_TEST_GROUPS "Link the tests of each directory of the tree into one executable" OFF)
# Tests that need an executable of their own: a fixed linker build ID
# (prendix_fixed_build_id); a test suite name that another test of the group
# uses with another fixture (the test framework fails such a test at run time:
# "All tests in the same test suite must use the same test fixture class").
set(PRENDIX_TESTS_ALONE base_build_test perftools_tracing_processinfo_test net_rpc_contrib_rpcinjectz2_test)
# Grouped tests compiled as a translation unit of their own (see
# prendix_test_groups).
set(PRENDIX_TESTS_OWN_UNIT base_log_e2e_test cloud_test)

# Sets up a test executable (own or group) `name` of `srcs` linking `deps`.
function(_prendix_test_executable name srcs deps line_tables lazy_schemas)
  add_executable(${name} ${srcs})
  # Tests see every linked schema file registered before they run, unless
  # LAZY_SCHEMAS (the tests of the lazy registration itself).
  # The registering unit is compiled once for all of them: compiled into each
  # executable it cost about 3 CPU s a test with the sanitizers, more than
  # most tests' own sources.
  if(NOT lazy_schemas)
    if(NOT TARGET prendix_register_linked_schemas)
      add_library(prendix_register_linked_schemas OBJECT ${CMAKE_SOURCE_DIR}/testing/register_linked_schemas.cc)
      target_compile_options(prendix_register_linked_schemas PRIVATE ${PRENDIX_WARNINGS})
      target_link_libraries(prendix_register_linked_schemas PRIVATE GTest::gtest)
    endif()
    target_link_libraries(${name} PRIVATE prendix_register_linked_schemas)
  endif()
  target_compile_options(${name} PRIVATE ${PRENDIX_WARNINGS} ${PRENDIX_TEST_COMPILE_OPTIONS})
  if(line_tables)
    # The test reads its own code's file and line names at run time. GCC has
    # no line-tables-only level; its -g1 is the nearest (line tables and
    # function names, no locals).
    target_compile_options(${name} PRIVATE $<IF:$<CXX_COMPILER_ID:Clang>,-gline-tables-only,-g1>)
  endif()
  target_link_libraries(${name} PRIVATE ${deps} GTest::gmock GTest::gtest Threads::Threads)
  if(PRENDIX_TEST_PCH)
    _prendix_pch(prendix_test_pch HEADERS <gmock/gmock.h> <gtest/gtest.h> LIBS GTest::gmock GTest::gtest
                 OPTIONS ${PRENDIX_TEST_COMPILE_OPTIONS})
    _prendix_use_pch(${name} prendix_test_pch)
  endif()
endfunction()

function(prendix_test)
  cmake_parse_arguments(T "LAZY_SCHEMAS;LINE_TABLES" "NAME;SHARDS" "SRCS;DEPS;CONCURRENT_SRCS;CONCURRENT_DEPS" ${ARGN})
  _prendix_sources_present(_present ${T_NAME} ${T_SRCS} ${T_CONCURRENT_SRCS})
  if(NOT _present)
    return()
  endif()
  set(_concurrent FALSE)
  if(PRENDIX_TSAN)
    _prendix_concurrent_sources(_kept _concurrent ${T_SRCS})
    if(_concurrent)
      set(T_SRCS ${_kept})
      if(T_CONCURRENT_SRCS OR T_CONCURRENT_DEPS)
        list(FILTER T_SRCS INCLUDE REGEX "_test\\.cc$")
        list(APPEND T_SRCS ${T_CONCURRENT_SRCS})
        set(T_DEPS ${T_CONCURRENT_DEPS})
      endif()
      set_property(GLOBAL APPEND PROPERTY PRENDIX_CONCURRENT_TESTS ${T_NAME})
    endif()
  endif()
  if(PRENDIX_TEST_GROUPS AND NOT PRENDIX_TSAN AND NOT T_LAZY_SCHEMAS AND NOT T_LINE_TABLES
     AND (NOT T_SHARDS OR T_SHARDS LESS 2) AND NOT T_NAME IN_LIST PRENDIX_TESTS_ALONE)
    _prendix_test_member(_grouped ${T_NAME} "${T_SRCS}" "${T_DEPS}")
    if(_grouped)
      return()
    endif()
  endif()
  _prendix_test_executable(${T_NAME} "${T_SRCS}" "${T_DEPS}" "${T_LINE_TABLES}" "${T_LAZY_SCHEMAS}")
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
  if(PRENDIX_TSAN)
    # The job runs the tests labelled `concurrent`, one process an executable.
    # Any other executable is declared, since other targets may name it, but
    # neither built nor run.
    if(_concurrent)
      add_test(NAME ${T_NAME} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${PRENDIX_TEST_TIMEOUT} LABELS concurrent
                           ENVIRONMENT "PRENDIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
    else()
      set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    return()
  endif()
  # One process per executable: a process per test paid the sanitizers'
  # start-up once per test, most of the test run's CPU.
  # A long-running executable (one that waits on real time) is split into
  # SHARDS CTest tests, each running every SHARDS-th test, so they run side by
  # side instead of one after another.
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${PRENDIX_TEST_TIMEOUT}
                         ENVIRONMENT "PRENDIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
    return()
  endif()
  # The shards start first (a higher COST), so their waits overlap the
  # other tests instead of ending the run.
  math(EXPR _last "${T_SHARDS} - 1")
  foreach(_shard RANGE ${_last})
    add_test(NAME ${T_NAME}/${_shard} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME}/${_shard} PROPERTIES TIMEOUT ${PRENDIX_TEST_TIMEOUT} COST 1000
                         ENVIRONMENT "PRENDIX_BINARY_DIR=${CMAKE_BINARY_DIR};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_shard}")
  endforeach()
endfunction()

# Adds the test `name` to its directory's group (see PRENDIX_TEST_GROUPS);
# sets `out` false, adding nothing, when a source is generated at build time.
function(_prendix_test_member out name srcs deps)
  set(${out} FALSE PARENT_SCOPE)
  set(_abs_srcs)
  set(_rel_srcs)
  foreach(_src ${srcs})
    get_filename_component(_abs ${_src} ABSOLUTE)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${_abs}" NORMALIZE _in_build)
    if(_in_build)
      return()
    endif()
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_abs})
    list(APPEND _abs_srcs ${_abs})
    list(APPEND _rel_srcs ${_rel})
  endforeach()
  file(RELATIVE_PATH _dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^src/[^/]+|^[^/]+" _area "${_dir}")
  string(REGEX REPLACE "^src/" "" _area "${_area}")
  set(_group prendix_tests_${_area})
  get_property(_groups GLOBAL PROPERTY PRENDIX_TEST_GROUP_NAMES)
  if(NOT _group IN_LIST _groups)
    set_property(GLOBAL APPEND PROPERTY PRENDIX_TEST_GROUP_NAMES ${_group})
  endif()
  set_property(GLOBAL APPEND PROPERTY PRENDIX_TEST_GROUP_${_group}_MEMBERS ${name})
  set_property(GLOBAL PROPERTY PRENDIX_TEST_MEMBER_${name}_SRCS ${_abs_srcs})
  set_property(GLOBAL APPEND PROPERTY PRENDIX_TEST_GROUP_${_group}_DEPS ${deps})
  # The test's own name builds its group, and runs its files of it.
  add_custom_target(${name})
  add_dependencies(${name} ${_group})
  list(JOIN _rel_srcs "," _files)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}
       CONTENT "#!/bin/sh\n# Runs ${name}'s tests in ${_group} (cmake/PrendixTests.cmake).\nexec \"$<TARGET_FILE:${_group}>\" --prendix_test_files=${_files} \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${_group}> --prendix_test_files=${_files})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${PRENDIX_TEST_TIMEOUT}
                       ENVIRONMENT "PRENDIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# The group executables, once every component is declared (the top-level
# CMakeLists.txt calls it last). The tests' sources of a group are one
# translation unit, but for the tests in PRENDIX_TESTS_OWN_UNIT, whose file-local
# names would clash with another test's: each of those is a unit of its own. A
# source two tests list is compiled once. The group's own unit has the same
# name in every group: a unity group is a property of the source file, which
# all groups share for their main (cmake/test_group_main.cc), so a name per
# group left the main in the last group's unit and a unit of its own in every
# other group (about 0.35 CPU s each, the precompiled header's load and the
# test framework's main for a few lines).
function(prendix_test_groups)
  get_property(_groups GLOBAL PROPERTY PRENDIX_TEST_GROUP_NAMES)
  set(_main ${CMAKE_SOURCE_DIR}/cmake/test_group_main.cc)
  set_source_files_properties(${_main} PROPERTIES UNITY_GROUP tests)
  foreach(_group ${_groups})
    get_property(_members GLOBAL PROPERTY PRENDIX_TEST_GROUP_${_group}_MEMBERS)
    get_property(_deps GLOBAL PROPERTY PRENDIX_TEST_GROUP_${_group}_DEPS)
    set(_srcs ${_main})
    foreach(_member ${_members})
      get_property(_member_srcs GLOBAL PROPERTY PRENDIX_TEST_MEMBER_${_member}_SRCS)
      set(_unit tests)
      if(_member IN_LIST PRENDIX_TESTS_OWN_UNIT)
        set(_unit ${_member})
      endif()
      set_source_files_properties(${_member_srcs} PROPERTIES UNITY_GROUP ${_unit})
      list(APPEND _srcs ${_member_srcs})
    endforeach()
    list(REMOVE_DUPLICATES _srcs)
    list(REMOVE_DUPLICATES _deps)
    _prendix_test_executable(${_group} "${_srcs}" "${_deps}" "" "")
    set_target_properties(${_group} PROPERTIES UNITY_BUILD_MODE GROUP)
  endforeach()
endfunction()

# A libFuzzer target (scripts/fuzz.sh builds and runs them, by name; a plain
# build, the test build included, leaves them out). libFuzzer is clang's: with
# another compiler the target is not declared.
#   prendix_fuzz_target(NAME <target> SRCS ... DEPS ... [COVER ...])
# With PRENDIX_FUZZ_COVERAGE (scripts/fuzz.sh's own tree), the libraries of
# DEPS and COVER are compiled with the coverage counters libFuzzer steers by;
# otherwise only the target's own sources have them, and the fuzzer cannot see
# which inputs reach new code in the reader it exercises. COVER names further
# libraries that hold the code under test without being linked directly.
option(PRENDIX_FUZZ_COVERAGE "Compile the libraries each fuzz target exercises with libFuzzer's coverage counters" OFF)
set(PRENDIX_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table)
function(prendix_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SRCS;DEPS;COVER" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_executable(${F_NAME} EXCLUDE_FROM_ALL ${F_SRCS})
  target_compile_options(${F_NAME} PRIVATE ${PRENDIX_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS} ${F_COVER})
  if(PRENDIX_FUZZ_COVERAGE)
    get_property(_pending GLOBAL PROPERTY PRENDIX_FUZZ_COVERED)
    if(NOT _pending)
      # Once, when the whole tree is declared: a library may come later.
      cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _prendix_fuzz_coverage)
    endif()
    set_property(GLOBAL APPEND PROPERTY PRENDIX_FUZZ_COVERED ${F_DEPS} ${F_COVER})
  endif()
endfunction()

function(_prendix_fuzz_coverage)
  get_property(_libs GLOBAL PROPERTY PRENDIX_FUZZ_COVERED)
  list(REMOVE_DUPLICATES _libs)
  foreach(_lib ${_libs})
    if(NOT TARGET ${_lib})
      message(FATAL_ERROR "prendix_fuzz_target: ${_lib} is no target")
    endif()
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      target_compile_options(${_lib} PRIVATE ${PRENDIX_FUZZ_COVERAGE_FLAGS})
    endif()
  endforeach()
endfunction()

# Links a test executable with a fixed linker build ID, which its sources see
# as PRENDIX_TEST_BUILD_ID (lower-case hex), so a test of the build-ID reader
# knows the exact answer. The option comes after the build's own --build-id,
# and the last one given wins.
set(PRENDIX_TEST_BUILD_ID "00112233445566778899aabbccddeeff01234567")
function(prendix_fixed_build_id target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "UTILITY")
    message(FATAL_ERROR "prendix_fixed_build_id(${target}): a grouped test; list it in PRENDIX_TESTS_ALONE")
  endif()
  target_link_options(${target} PRIVATE "-Wl,--build-id=0x${PRENDIX_TEST_BUILD_ID}")
  target_compile_definitions(${target} PRIVATE PRENDIX_TEST_BUILD_ID="${PRENDIX_TEST_BUILD_ID}")
endfunction()

# The sanitized build links cmake/sanitizer_options.cc (the AddressSanitizer
# defaults) into every executable of the tree: a definition in a library would
# never be linked, since only the runtime names it. The top-level
# CMakeLists.txt calls it once every target is declared.
function(prendix_sanitizer_options)
  if(NOT PRENDIX_SANITIZE)
    return()
  endif()
  add_library(prendix_sanitizer_options OBJECT ${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cc)
  # The runtime refuses a symbolizer reached through a link (Debian's
  # /usr/bin/llvm-symbolizer is one), and its reports then name no function,
  # file or line: it is given the file itself.
  find_program(PRENDIX_LLVM_SYMBOLIZER NAMES llvm-symbolizer llvm-symbolizer-16 llvm-symbolizer-14)
  if(PRENDIX_LLVM_SYMBOLIZER)
    file(REAL_PATH ${PRENDIX_LLVM_SYMBOLIZER} _symbolizer)
    target_compile_definitions(prendix_sanitizer_options PRIVATE PRENDIX_SYMBOLIZER="${_symbolizer}")
  endif()
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_targets})
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "EXECUTABLE")
        target_link_libraries(${_target} PRIVATE prendix_sanitizer_options)
      endif()
    endforeach()
  endwhile()
endfunction()
