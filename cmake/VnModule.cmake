# vn_module(DEPS <targets...> [TEST_DEPS <targets...>] [TEST_ENV <K=V>...] [SERIAL_TESTS <files...>])
#
# Declares the module in the current folder: a static library `vn_<path>` (path below src/ with
# "/" turned into "_") from every *.cpp that is not a test or a benchmark, and, when *_test.cpp
# files exist, one test binary `<path>_test` registered with CTest. The SERIAL_TESTS files (tests
# on shared system resources such as inotify) form a second binary `<path>_serial_test` whose
# tests run alone (RUN_SERIAL).
function(vn_module)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_ENV;SERIAL_TESTS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" id ${rel})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(f IN LISTS tests benches)
    list(REMOVE_ITEM srcs ${f})
  endforeach()
  set(serial_tests "")
  foreach(f IN LISTS M_SERIAL_TESTS)
    list(APPEND serial_tests ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(srcs)
    add_library(vn_${id} STATIC ${srcs})
    target_include_directories(vn_${id} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vn_${id} PUBLIC ${M_DEPS})
  else()
    add_library(vn_${id} INTERFACE)
    target_include_directories(vn_${id} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vn_${id} INTERFACE ${M_DEPS})
  endif()
  if(tests)
    add_executable(${id}_test ${tests})
    target_link_libraries(${id}_test PRIVATE vn_${id} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${id}_test
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 LABELS ${id} ENVIRONMENT "${M_TEST_ENV}")
  endif()
  if(serial_tests)
    add_executable(${id}_serial_test ${serial_tests})
    target_link_libraries(${id}_serial_test PRIVATE vn_${id} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${id}_serial_test
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 LABELS ${id} RUN_SERIAL TRUE ENVIRONMENT "${M_TEST_ENV}")
  endif()
  if(benches AND benchmark_FOUND)
    add_executable(${id}_bench ${benches})
    target_link_libraries(${id}_bench PRIVATE vn_${id} benchmark::benchmark_main)
  endif()
endfunction()

# vn_program(<name> DEPS <targets...> [TEST_DEPS <targets...>] [TEST_ENV <K=V>...])
#
# Declares a program in the current folder (cmd/<name>): a static library `vn_cmd_<name>` from
# every *.cpp below the folder except main.cpp, tests and benchmarks (so tests link the program's
# code), the executable `<name>` from main.cpp, and, when *_test.cpp files exist, one test binary
# `cmd_<name>_test` registered with CTest. "-" in the name becomes "_" in target names.
function(vn_program name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  string(REPLACE "-" "_" id ${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(frontend|node_modules)/")
  list(FILTER tests EXCLUDE REGEX "/(frontend|node_modules)/")
  foreach(f IN LISTS tests benches)
    list(REMOVE_ITEM srcs ${f})
  endforeach()
  list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(srcs)
    add_library(vn_cmd_${id} STATIC ${srcs})
  else()
    add_library(vn_cmd_${id} INTERFACE)
  endif()
  get_target_property(kind vn_cmd_${id} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(vn_cmd_${id} INTERFACE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(vn_cmd_${id} INTERFACE ${P_DEPS})
  else()
    target_include_directories(vn_cmd_${id} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(vn_cmd_${id} PUBLIC ${P_DEPS})
  endif()
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE vn_cmd_${id})
  if(tests)
    add_executable(cmd_${id}_test ${tests})
    target_link_libraries(cmd_${id}_test PRIVATE vn_cmd_${id} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(cmd_${id}_test
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 LABELS cmd_${id} ENVIRONMENT "${P_TEST_ENV}")
  endif()
endfunction()
