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
set(VANTREL_SANITIZE "" CACHE STRING "sanitizers for the whole program, as -fsanitize= takes them")
# With VANTREL_CHECK_TEST_CODE the tests' and benchmarks' own code is only put through the
# compiler for its diagnostics: no object is generated, nothing of it is linked or registered
# with CTest (cmake/diagnostics_only). This is for a tree that runs the program rather than
# the tests, with a second compiler whose warnings all come before code generation
# (scripts/build_clang); such code takes no sanitizer flags.
option(VANTREL_CHECK_TEST_CODE "Only check the tests' and benchmarks' code for the compiler's diagnostics" OFF)
if(VANTREL_SANITIZE)
  set(vt_sanitize_flags -fsanitize=${VANTREL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1)
  if(VANTREL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND vt_sanitize_flags -fsanitize=fuzzer-no-link)
  endif()
  if(VANTREL_CHECK_TEST_CODE)
    add_compile_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VT_TEST_CODE>>>:${vt_sanitize_flags}>")
  else()
    add_compile_options(${vt_sanitize_flags})
  endif()
  add_link_options(-fsanitize=${VANTREL_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE vt_sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan "LINKER:-rpath,${vt_sanitizer_runtime}")
  endif()
endif()

# Whether the calling folder holds test code (tests/ or bench/).
function(vt_is_test_code out)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# Marks a target of tests/ or bench/ as test code: VANTREL_SANITIZE and VANTREL_CHECK_TEST_CODE
# above.
function(vt_mark_test_code name)
  vt_is_test_code(test_code)
  if(test_code)
    # Test code takes the compiler's own default for position-independent code, whatever the
    # kind of target: its executables reuse one precompiled header, which must be made with
    # the same flags (tests/support).
    set_target_properties(${name} PROPERTIES VT_TEST_CODE ON POSITION_INDEPENDENT_CODE OFF)
    if(VANTREL_CHECK_TEST_CODE)
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/diagnostics_only)
    endif()
  endif()
endfunction()

# vt_library(NAME src... [DEPS lib...])
function(vt_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  vt_is_test_code(test_code)
  if(test_code AND VANTREL_CHECK_TEST_CODE)
    add_library(${name} OBJECT ${A_UNPARSED_ARGUMENTS})
  else()
    add_library(${name} STATIC ${A_UNPARSED_ARGUMENTS})
  endif()
  vt_mark_test_code(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# vt_add_test(NAME src... [EACH_CASE] [WORKING_DIRECTORY dir] [LIBS lib...]): one GoogleTest
# executable registered with CTest. It runs in its own build folder (or the one given), so
# that whatever it writes stays out of the sources; a test that reads files of the sources
# names them by absolute path (its target defines VT_SOURCE_DIR as the source root). Its
# temporary folder, where the host makes WORK, is in its build folder too
# (tests/support/temp_folder.cpp, one object for all). With EACH_CASE every test case of the
# executable is a CTest test of its own (NAME.Suite.Case, listed from the executable after
# each build), so that ctest -j spreads a long executable over the processors.
# The sources of one executable are compiled as one unit: GoogleTest's headers and the
# code they generate, most of a test file's compile, are then paid once per executable. Names
# at file scope must therefore differ between the files of one executable.
function(vt_add_test name)
  cmake_parse_arguments(A "EACH_CASE" "WORKING_DIRECTORY" "LIBS" ${ARGN})
  if(NOT A_WORKING_DIRECTORY)
    set(A_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(VANTREL_CHECK_TEST_CODE)
    add_library(${name} OBJECT ${A_UNPARSED_ARGUMENTS})
  else()
    add_executable(${name} ${A_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:vt_test_temp_folder>)
  endif()
  vt_mark_test_code(${name})
  list(LENGTH A_UNPARSED_ARGUMENTS source_count)
  if(source_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  get_target_property(shared_header vt_test_temp_folder PRECOMPILE_HEADERS)
  if(shared_header)
    target_precompile_headers(${name} REUSE_FROM vt_test_temp_folder)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(VANTREL_CHECK_TEST_CODE)
    return()
  endif()
  if(A_EACH_CASE)
    gtest_discover_tests(${name} TEST_PREFIX ${name}. NO_PRETTY_VALUES WORKING_DIRECTORY ${A_WORKING_DIRECTORY}
                         DISCOVERY_TIMEOUT 120)
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
  endif()
endfunction()

# vt_add_bench(NAME src... [LIBS lib...]): built, never run by the tests.
function(vt_add_bench name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    return()
  endif()
  if(VANTREL_CHECK_TEST_CODE)
    add_library(${name} OBJECT ${A_UNPARSED_ARGUMENTS})
  else()
    add_executable(${name} ${A_UNPARSED_ARGUMENTS})
  endif()
  vt_mark_test_code(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
