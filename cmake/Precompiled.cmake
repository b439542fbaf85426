# Precompiled headers. The JSON library, fmt, GoogleTest/GoogleMock, cpp-httplib and the standard
# library were parsed again in every file; now each group of targets built with the same flags
# parses them once. A precompiled header is only used where the flags that reach its headers
# match (GCC checks macros such as _REENTRANT from -pthread and __OPTIMIZE__), so every group is
# one set of such flags: a target reuses a group's header only when its own flags agree, and a
# target outside every group simply has none. -Winvalid-pch makes a mismatch show in the build.
option(OMBRIX_PCH "Precompile the heavy headers" ON)

set(OMBRIX_PCH_COMMON
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string>
    <string_view> <thread> <unordered_map> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
set(OMBRIX_PCH_TESTS ${OMBRIX_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h> <httplib.h>)

if(OMBRIX_PCH)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
endif()

# ombrix_pch(<target> HEADERS <list-var>) gives a target its own precompiled header;
# ombrix_pch(<target> REUSE <other>) lets it use the other target's (same flags).
function(ombrix_pch target)
  if(NOT OMBRIX_PCH)
    return()
  endif()
  cmake_parse_arguments(P "" "HEADERS;REUSE" "" ${ARGN})
  if(P_REUSE AND TARGET ${P_REUSE})
    target_precompile_headers(${target} REUSE_FROM ${P_REUSE})
  elseif(P_REUSE)
    # Defined in a folder added later: once every folder is read.
    # (Deferred arguments are read when the call runs: put the names in now.)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL target_precompile_headers [[${target}]] REUSE_FROM [[${P_REUSE}]])")
  else()
    target_precompile_headers(${target} PRIVATE ${${P_HEADERS}})
  endif()
endfunction()

# Unity builds: a program's sources compiled as one file, so that the templates they share (the
# JSON library, GoogleTest's matchers, fmt) are instantiated and compiled once per program rather
# than once per file. The build is the same program; only the files the compiler sees differ.
option(OMBRIX_UNITY "Compile each test program (and each library in batches) as one file" ON)
function(ombrix_unity target)
  if(OMBRIX_UNITY)
    cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
    if(NOT DEFINED U_BATCH)
      set(U_BATCH 0)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${U_BATCH})
  endif()
endfunction()

# ccache caches compilations that use a precompiled header only when these are sloppy; set them
# for this build whatever the user's own ccache configuration says.
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$")
    set(CMAKE_${lang}_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()
