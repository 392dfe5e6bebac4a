# One folder = one package = one static library nuvaro_<name>.
#
#   nuvaro_package(NAME path
#     SOURCES a.cpp b.cpp          # none for a package of headers alone
#     DEPS nuvaro_error fmt::fmt ...)
#
#   nuvaro_test(NAME path_test
#     SOURCES path_test.cpp
#     DEPS nuvaro_path
#     LABELS db fuse e2e)          # optional
#
# Include paths are rooted at the repository: #include "platform/path/path.h".

function(nuvaro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  # GCC 12 at -O2 and above warns falsely about overlapping copies inside
  # std::string's own append and insert; fixed in GCC 13.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# The libraries main.cpp links; packages add themselves with MAIN.
set(NUVARO_MAIN_DEPS "" CACHE INTERNAL "")

# A call the helpers below would misread fails the configuration: a word that
# belongs to no keyword, or a keyword with nothing after it (a SOURCES whose
# list came out empty would otherwise make a package of headers alone).
macro(nuvaro_check_args fn prefix)
  if(${prefix}_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${fn}: unexpected arguments: ${${prefix}_UNPARSED_ARGUMENTS}")
  endif()
  if(${prefix}_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${fn}: no value after ${${prefix}_KEYWORDS_MISSING_VALUES}")
  endif()
endmacro()

function(nuvaro_package)
  cmake_parse_arguments(P "MAIN" "NAME" "SOURCES;DEPS" ${ARGN})
  nuvaro_check_args(nuvaro_package P)
  set(lib nuvaro_${P_NAME})
  if(P_SOURCES)
    add_library(${lib} STATIC ${P_SOURCES})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
    nuvaro_warnings(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()
  if(P_MAIN)
    set(NUVARO_MAIN_DEPS ${NUVARO_MAIN_DEPS} ${lib} CACHE INTERNAL "")
  endif()
endfunction()

# Test programs of the packages that run threads of their own: CI runs them
# once more under ThreadSanitizer (ctest -L tsan in a -DNUVARO_TSAN=ON build).
set(NUVARO_TSAN_TESTS
  fuse_test fuse_db_test fuse_mount_test   # the gateway
  db_test db_mysql_test       # the connection pool
  set_test                    # the set
  sync_test                   # futures and error groups
  openssl_test                # the TLS connection
  http_test http_tls_test     # the HTTP connection loop
)

# Builds just those: cmake --build <dir> --target tsan_tests.
if(NUVARO_TESTS)
  add_custom_target(tsan_tests)
  # Once every package is in: a name above that no package declares fails
  # the configuration instead of dropping out of the run.
  function(nuvaro_check_tsan_tests)
    foreach(t IN LISTS NUVARO_TSAN_TESTS)
      if(NOT TARGET ${t})
        message(FATAL_ERROR "NUVARO_TSAN_TESTS names ${t}, which no package declares")
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL nuvaro_check_tsan_tests)
endif()

# libFuzzer targets, built only with -DNUVARO_FUZZ=ON:
#
#   nuvaro_fuzz(NAME range_fuzz SOURCES fuzz/range_fuzz.cpp DEPS nuvaro_http)
#
# A target lives in <package>/fuzz/<name>.cpp, its seed inputs in
# <package>/fuzz/seeds/. The binaries go to <build>/fuzz/, and
# <build>/fuzz/targets lists each one with its seed folder (name, tab,
# folder), for scripts/test.sh to run them all.
if(NUVARO_FUZZ)
  add_custom_target(fuzz_targets)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets "")
endif()

function(nuvaro_fuzz)
  if(NOT NUVARO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  nuvaro_check_args(nuvaro_fuzz F)
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  nuvaro_warnings(${F_NAME})
  add_dependencies(fuzz_targets ${F_NAME})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets "${F_NAME}\t${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds\n")
endfunction()

function(nuvaro_test)
  if(NOT NUVARO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  nuvaro_check_args(nuvaro_test T)
  if(T_NAME IN_LIST NUVARO_TSAN_TESTS)
    list(APPEND T_LABELS tsan)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_NAME IN_LIST NUVARO_TSAN_TESTS)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  nuvaro_warnings(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES ${props})
  if(T_LABELS)
    # Labels go on through an include file that runs after discovery:
    # gtest_discover_tests would split a list of several labels apart.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${label_file}
      "foreach(t IN LISTS ${T_NAME}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endif()
endfunction()
