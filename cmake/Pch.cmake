# Precompiled headers for the heavy third-party headers, built once per build folder and shared
# through REUSE_FROM: every test binary reuses vn_pch_test (GoogleTest, GoogleMock, nlohmann),
# and libraries that use protobuf, gRPC or nlohmann reuse vn_pch_lib. A target may only reuse a
# header built with its own kind of code (executables -fPIE, libraries -fPIC), hence two holders.
# ccache needs the pch_defines and time_macros sloppiness to cache units built with them (set on
# the launcher in the top-level CMakeLists.txt).
option(VN_PCH "Precompile the heavy third-party headers" ON)

set(vn_pch_std <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <string_view> <utility>
    <vector>)

if(VN_PCH)
  # Some dependencies (RE2, GIO) bring -pthread, which defines _REENTRANT; a header built without it
  # would be refused there. Every unit takes it (it changes nothing for glibc).
  add_compile_options(-pthread)
  file(WRITE ${CMAKE_BINARY_DIR}/vn_pch_stub.cpp "int main() { return 0; }\n")

  add_executable(vn_pch_test ${CMAKE_BINARY_DIR}/vn_pch_stub.cpp)
  target_link_libraries(vn_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_precompile_headers(vn_pch_test PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> ${vn_pch_std})

  add_library(vn_pch_lib OBJECT ${CMAKE_BINARY_DIR}/vn_pch_stub.cpp)
  target_link_libraries(vn_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::PROTOBUF
                        PkgConfig::GRPCPP)
  target_precompile_headers(vn_pch_lib PRIVATE <nlohmann/json.hpp> <google/protobuf/message.h>
                            <grpcpp/grpcpp.h> ${vn_pch_std})
endif()

# vn_use_pch(<target> test|lib)
function(vn_use_pch target kind)
  if(VN_PCH)
    target_precompile_headers(${target} REUSE_FROM vn_pch_${kind})
    # Say so when a unit cannot use the header (it then parses the headers itself, only slower).
    target_compile_options(${target} PRIVATE -Winvalid-pch)
    if(kind STREQUAL "lib")
      # gRPC's flags define it for the header; a unit must agree or the header is not used.
      target_compile_definitions(${target} PRIVATE NOMINMAX)
    endif()
  endif()
endfunction()

# vn_maybe_pch_lib(<target> <deps> <sources>): the library header for a library that uses protobuf or
# gRPC (a direct dependency brings them in) or whose own sources read nlohmann trees.
function(vn_maybe_pch_lib target deps srcs)
  foreach(dep IN LISTS deps)
    if(dep IN_LIST VN_PCH_LIB_DEPS)
      vn_use_pch(${target} lib)
      return()
    endif()
  endforeach()
  foreach(src IN LISTS srcs)
    file(STRINGS ${src} hit REGEX "^#include <nlohmann/json.hpp>" LIMIT_COUNT 1)
    if(hit)
      vn_use_pch(${target} lib)
      return()
    endif()
  endforeach()
endfunction()

set(VN_PCH_LIB_DEPS vn_proto vn_protocol vn_observability_otlp_proto PkgConfig::GRPCPP PkgConfig::PROTOBUF)
