# Unity CI trees parse the standard library and the test framework once per target instead of once
# per batch: two precompiled headers, one for the libraries and one for the test programs, which
# every library or test target reuses. Per-file trees (dev, clang) go without, so a missing include
# still fails there. GCC checks that a header still fits the flags it is used with (-Winvalid-pch,
# an error under -Werror).
# Clang takes the header through -Xclang arguments, whose absolute path ccache hashes as given, so a
# clone in another directory would miss every source using it: Clang trees go without.
set(hollin_pch_default ${CMAKE_UNITY_BUILD})
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(hollin_pch_default OFF)
endif()
option(HOLLIN_PCH "Precompile the standard and test-framework headers" ${hollin_pch_default})
# ccache caches a source that uses a precompiled header only when told the header's macros and
# time stamps need not be compared.
if(HOLLIN_PCH AND CCACHE_PROGRAM)
  set(hollin_ccache_pch ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${hollin_ccache_pch})
endif()

set(hollin_pch_std
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory>
  <optional> <set> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>)
if(HOLLIN_PCH)
  add_library(hollin_pch_lib OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cc)
  target_precompile_headers(hollin_pch_lib PRIVATE ${hollin_pch_std})
  if(HOLLIN_BUILD_TESTS)
    # An executable, so the header is built position-independent the way test programs are.
    add_executable(hollin_pch_test ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cc)
    target_link_libraries(hollin_pch_test PRIVATE GTest::gmock GTest::gtest_main)
    target_precompile_headers(hollin_pch_test PRIVATE ${hollin_pch_std}
      <filesystem> <fstream> <random> <sstream> <thread> <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# The library target's C++ sources use the libraries' precompiled header.
function(hollin_pch_lib_use target)
  if(HOLLIN_PCH)
    target_precompile_headers(${target} REUSE_FROM hollin_pch_lib)
  endif()
endfunction()

# Through a precompiled header GCC 12 no longer keeps its middle-end warnings out of libstdc++'s
# own inlined code: string concatenations in test programs then fail -Warray-bounds and its kin at
# -O2 on memcpy inside char_traits.h. Test programs go without those; the libraries keep them.
function(hollin_pch_test_use target)
  if(HOLLIN_PCH)
    target_precompile_headers(${target} REUSE_FROM hollin_pch_test)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict>)
    endif()
  endif()
endfunction()

