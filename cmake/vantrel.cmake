# Shared helpers of the build: one static library per folder, tests and benchmarks.
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Threads REQUIRED)

# The whole program under sanitizers (scripts/sanitize_examples): VANTREL_SANITIZE, as
# -fsanitize= takes it (address,undefined), gives every object and every link the same flags,
# the shared objects' links included, so that qalvantr.so and qallangjit.so name the runtime
# they call. clang links its runtime into executables only and would leave the shared objects'
# calls into it undefined: there every link takes the shared runtime, found by the run path.
# Sanitized objects are built at -O1 with line tables only (after the build type's flags, so
# these win): the reports keep their lines and the build stays short enough for CI. With
# VANTREL_FUZZ (clang) every sanitized object also carries libFuzzer's coverage hooks, so that
# the fuzz targets see the libraries they call; elsewhere the runtime's own hooks answer them.
# With VANTREL_SANITIZE_TESTS off, the tests' and benchmarks' own code is compiled plain at
# -O0, for a tree that runs the program rather than the tests (scripts/build_clang): they
# still link the sanitized libraries and the runtime.
set(VANTREL_SANITIZE "" CACHE STRING "sanitizers for the whole program, as -fsanitize= takes them")
option(VANTREL_SANITIZE_TESTS "With VANTREL_SANITIZE, instrument the tests' and benchmarks' own code too" ON)
if(VANTREL_SANITIZE)
  set(vt_sanitize_flags -fsanitize=${VANTREL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1)
  if(VANTREL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND vt_sanitize_flags -fsanitize=fuzzer-no-link)
  endif()
  if(VANTREL_SANITIZE_TESTS)
    add_compile_options(${vt_sanitize_flags})
  else()
    set(vt_test_code "$<BOOL:$<TARGET_PROPERTY:VT_TEST_CODE>>")
    add_compile_options("$<${vt_test_code}:-O0>" "$<$<NOT:${vt_test_code}>:${vt_sanitize_flags}>")
  endif()
  add_link_options(-fsanitize=${VANTREL_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE vt_sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan "LINKER:-rpath,${vt_sanitizer_runtime}")
  endif()
endif()

# Marks a target of tests/ or bench/ as test code (VANTREL_SANITIZE_TESTS above).
function(vt_mark_test_code name)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)")
    set_target_properties(${name} PROPERTIES VT_TEST_CODE ON)
  endif()
endfunction()

# vt_library(NAME src... [DEPS lib...])
function(vt_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC ${A_UNPARSED_ARGUMENTS})
  vt_mark_test_code(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# vt_add_test(NAME src... [EACH_CASE] [LIBS lib...]): one GoogleTest executable registered
# with CTest. It runs in its own build folder, so that whatever it writes stays out of the
# sources; a test that reads files of the sources names them by absolute path (its target
# defines VT_SOURCE_DIR as the source root). Its temporary folder, where the host makes WORK,
# is in its build folder too (tests/support/temp_folder.cpp, one object for all). With EACH_CASE every test case of the
# executable is a CTest test of its own (NAME.Suite.Case, listed from the executable after
# each build), so that ctest -j spreads a long executable over the processors.
function(vt_add_test name)
  cmake_parse_arguments(A "EACH_CASE" "" "LIBS" ${ARGN})
  add_executable(${name} ${A_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:vt_test_temp_folder>)
  vt_mark_test_code(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(A_EACH_CASE)
    gtest_discover_tests(${name} TEST_PREFIX ${name}. NO_PRETTY_VALUES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         DISCOVERY_TIMEOUT 120)
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# vt_add_bench(NAME src... [LIBS lib...]): built, never run by the tests.
function(vt_add_bench name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_UNPARSED_ARGUMENTS})
  vt_mark_test_code(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
