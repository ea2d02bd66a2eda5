# One target per package. A package is a directory under src/; its target is hollin_<path with
# '/' replaced by '_'> (src/types/key -> hollin_types_key). Sources are the directory's *.cc and *.c.
#
#   hollin_package(DEPS <packages...> LIBS <external targets...>)
#   hollin_test(DEPS <packages...> LIBS <...> LABELS <unit|integration|e2e|tsan> [TIMEOUT s]
#               [SHARDS n] [COST s])
#   hollin_bench(<name> DEPS <packages...> LIBS <...> SOURCES <files...>)
#   hollin_fuzz(<name> SOURCES <files...> DEPS <packages...> LIBS <...>)

function(hollin_target_name out path)
  string(REPLACE "/" "_" n "${path}")
  set(${out} "hollin_${n}" PARENT_SCOPE)
endfunction()

function(hollin_package)
  cmake_parse_arguments(P "" "" "DEPS;LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  hollin_target_name(target ${rel})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    hollin_pch_lib_use(${target})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR}/src)
  foreach(d IN LISTS P_DEPS)
    hollin_target_name(dt ${d})
    target_link_libraries(${target} ${scope} ${dt})
  endforeach()
  target_link_libraries(${target} ${scope} ${P_LIBS})
endfunction()

# Tests of one package: every *_test.cc in the directory, linked into one GoogleTest program that
# CTest runs as one test. Each test directory mirrors its package: tests/types/key.
# RUN_DIR: the program runs with a directory of its own as HOLLIN_TEST_TMP
# (tests/support/run_dir.sh), also for files the test's environment names, so runs of one tree side
# by side do not share them.
# NETNS: the program runs in a private network namespace it enters before main
# (tests/support/netns_main.cc); its tests call HOLLIN_REQUIRE_NETNS(), which fails in CI and skips,
# with the reason, where unshare is refused elsewhere.
# GATEWAY: the program talks to home gateways of its own (in namespaces it makes); every other
# test program runs with the port mapper off, so a node it assembles never probes the host's
# gateway.
# LABELS tsan: CI runs the program under ThreadSanitizer too, beside the unit tests.
# SHARDS: a program whose tests mostly wait runs as that many CTest tests, <dir>#<k>, each taking
# every n-th of its test cases, so a parallel run is not as long as its slowest program.
# COST: about how many seconds the whole program takes; CTest starts costly tests first, which on a
# fresh tree (no timings of an earlier run) it otherwise cannot know.
function(hollin_test)
  cmake_parse_arguments(P "NETNS;RUN_DIR;GATEWAY" "TIMEOUT;SHARDS;COST" "DEPS;LIBS;LABELS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" n "${rel}")
  set(target "test_${n}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  if(P_NETNS)
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/tests/support/netns_main.cc)
    # Its namespace constructor comes from a header another source of the batch may include first.
    set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/support/netns_main.cc PROPERTIES
      SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  add_executable(${target} ${srcs})
  hollin_pch_test_use(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  foreach(d IN LISTS P_DEPS)
    hollin_target_name(dt ${d})
    target_link_libraries(${target} PRIVATE ${dt})
  endforeach()
  target_link_libraries(${target} PRIVATE ${P_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT P_LABELS)
    set(P_LABELS unit)
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  # hollin_tests_<label> builds the programs of one label, so a leg builds only what it runs.
  foreach(l IN LISTS P_LABELS)
    if(NOT TARGET hollin_tests_${l})
      add_custom_target(hollin_tests_${l})
    endif()
    add_dependencies(hollin_tests_${l} ${target})
  endforeach()
  if(P_RUN_DIR)
    # A directory of the run's own: "@RUN@" in the variables HOLLIN_RUN_VARS names.
    set(cmd sh ${CMAKE_SOURCE_DIR}/tests/support/run_dir.sh
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}>)
  elseif(P_SHARDS)
    set(cmd ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}>)
  else()
    # A target's name: CTest puts the emulator in front by itself.
    set(cmd ${target})
  endif()
  set(env "HOLLIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};HOLLIN_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  if(NOT P_GATEWAY)
    list(APPEND env "CV_DISABLE_PORTMAPPER=1")
  endif()
  if(NOT P_SHARDS OR P_SHARDS LESS 2)
    add_test(NAME ${rel} COMMAND ${cmd})
    set_tests_properties(${rel} PROPERTIES LABELS "${P_LABELS}" TIMEOUT ${P_TIMEOUT} ENVIRONMENT "${env}")
    if(P_COST)
      set_tests_properties(${rel} PROPERTIES COST ${P_COST})
    endif()
    return()
  endif()
  math(EXPR last "${P_SHARDS} - 1")
  foreach(k RANGE ${last})
    add_test(NAME "${rel}#${k}" COMMAND sh ${CMAKE_SOURCE_DIR}/tests/support/shard.sh ${target} ${cmd})
    set_tests_properties("${rel}#${k}" PROPERTIES LABELS "${P_LABELS}" TIMEOUT ${P_TIMEOUT}
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${P_SHARDS};GTEST_SHARD_INDEX=${k}")
    if(P_COST)
      math(EXPR c "(${P_COST} + ${P_SHARDS} - 1) / ${P_SHARDS}")
      set_tests_properties("${rel}#${k}" PROPERTIES COST ${c})
    endif()
  endforeach()
endfunction()

function(hollin_bench name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  add_executable(bench_${name} ${P_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  foreach(d IN LISTS P_DEPS)
    hollin_target_name(dt ${d})
    target_link_libraries(bench_${name} PRIVATE ${dt})
  endforeach()
  target_link_libraries(bench_${name} PRIVATE ${P_LIBS} benchmark::benchmark)
endfunction()

# A libFuzzer program fuzz_<name>, built only in a fuzzing configuration (preset "fuzz"), where the
# libraries carry the fuzzer's coverage instrumentation and the sanitizers. Its seed corpus is
# fuzz/<area>/corpus/<name>/, whose path the target records in the property HOLLIN_CORPUS. The
# target hollin_fuzzers builds them all.
function(hollin_fuzz name)
  if(NOT HOLLIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(P "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${P_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/fuzz)
  foreach(d IN LISTS P_DEPS)
    hollin_target_name(dt ${d})
    target_link_libraries(${target} PRIVATE ${dt})
  endforeach()
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
    HOLLIN_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT TARGET hollin_fuzzers)
    add_custom_target(hollin_fuzzers)
  endif()
  add_dependencies(hollin_fuzzers ${target})
endfunction()
