# Compiler flags shared by every target of the project.
# Floating point follows the written formulas: no contraction into FMA, no fast-math.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)

if(TARVIK_FUZZ)
  # libstdc++ 12 gates <expected> on __cpp_concepts >= 202002, which clang 16 implements
  # in full but still announces as 201907.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L
                      -fsanitize=fuzzer-no-link,address,undefined -g1 -O1)
  add_link_options(-fsanitize=address,undefined)
elseif(TARVIK_TSAN)
  add_compile_options(-fsanitize=thread -g1 -O1)
  add_link_options(-fsanitize=thread)
elseif(TARVIK_SANITIZE)
  # -O1 -g1: half the compile time of -O2 -g, with line numbers in every report.
  # No vptr check: the shell's processes run WebKitGTK, built without RTTI, whose
  # JavaScriptCore releases shared_ptr control blocks through the program's own sanitized
  # copy of libstdc++'s inline code (the program's definition interposes the library's);
  # the check then finds no type information behind the block's vtable and stops the
  # program with "invalid vptr". A suppression cannot name a type that has no type
  # information.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize=vptr
                      -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
  # Programs link at a fixed address: a position-independent sanitizer build carries
  # millions of relocations (a test program over 70 MB of them) that every start of the
  # program applies, and the tests start their programs over a thousand times.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

# tarvik_add_tests(<name> <libs...>): one test program per package from tests/**/*_test.cpp
# (tests follow the package's area folders) and tests/support/*.cpp. Files named
# *_concurrency_test.cpp also go into a ThreadSanitizer program when TARVIK_TSAN is on.
# GoogleTest, GoogleMock and nlohmann's JSON header come precompiled, once per test program.
function(tarvik_add_tests name)
  if(TARVIK_FUZZ)
    return()
  endif()
  # A caller's own `sources` variable must not leak in (the bench tree builds no tests).
  set(sources "")
  if(TARVIK_TSAN)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_concurrency_test.cpp)
  elseif(TARVIK_TESTS)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(${name} ${sources} ${support})
  set_property(GLOBAL APPEND PROPERTY TARVIK_CHECK_TARGETS ${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  tarvik_test_program(${name})
  # Test files keep their file-local helpers in `namespace { namespace TARVIK_UNITY_ID {`:
  # a unity batch gives each file its own identifier there, so helpers of the same name in
  # two files of one batch never meet. Compiled file by file, the name is fixed.
  set_target_properties(${name} PROPERTIES UNITY_BUILD_UNIQUE_ID TARVIK_UNITY_ID)
  target_compile_definitions(${name} PRIVATE
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:TARVIK_UNITY_ID=file_local>
    TARVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARVIK_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  # A test that starts a JACK server of its own is named "*Jack*" and holds the "jackd"
  # resource: CTest runs those one at a time (servers started side by side on a loaded
  # machine come up slowly) and every other test beside them.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Jack*" PROPERTIES TIMEOUT 600)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Jack*" PROPERTIES TIMEOUT 600 RESOURCE_LOCK jackd)
endfunction()

# A test program's shared settings: its precompiled header and, in the sanitizer trees,
# no optimisation for its own sources (test bodies, fixtures and oracles; not the
# libraries they test), which halves their compile time.
function(tarvik_test_program name)
  if(TARVIK_SANITIZE OR TARVIK_TSAN)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # Test files share most of their headers: batches twice the libraries' size parse them
  # half as often (one batch of 16 engine-host test files compiles in three quarters of
  # the time of two batches of 8).
  if(TARVIK_UNITY_BATCH GREATER 0)
    math(EXPR test_batch "${TARVIK_UNITY_BATCH} * 2")
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${test_batch})
  endif()
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <string> <vector> <functional>)
endfunction()

# Fuzzing gets one budget in seconds for all targets together, shared out evenly, so that
# adding a target does not lengthen a test run.
set(TARVIK_FUZZ_BUDGET 240 CACHE STRING "Seconds of fuzzing shared by all fuzz targets")

# tarvik_add_fuzz_test(<target> <seed corpus dir, a list of them, or ""> [PREPARE <shell command>]
#                      [libFuzzer options...]): registers a fuzz target; its test is made by
# tarvik_fuzz_tests() once every package has registered its own. The seed corpus is only
# read (PREPARE may write it first); new inputs go to a corpus folder in the build tree.
function(tarvik_add_fuzz_test target corpus)
  cmake_parse_arguments(ARG "" "PREPARE" "" ${ARGN})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TARVIK_FUZZ_TARGETS ${target})
  set_property(GLOBAL PROPERTY TARVIK_FUZZ_CORPUS_${target} ${corpus})
  set_property(GLOBAL PROPERTY TARVIK_FUZZ_OPTIONS_${target} "${ARG_UNPARSED_ARGUMENTS}")
  set_property(GLOBAL PROPERTY TARVIK_FUZZ_PREPARE_${target} "${ARG_PREPARE}")
endfunction()

function(tarvik_fuzz_tests)
  get_property(targets GLOBAL PROPERTY TARVIK_FUZZ_TARGETS)
  list(LENGTH targets count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR each "${TARVIK_FUZZ_BUDGET} / ${count}")
  if(each LESS 5)
    set(each 5)
  endif()
  foreach(name ${targets})
    get_property(corpus_src GLOBAL PROPERTY TARVIK_FUZZ_CORPUS_${name})
    get_property(options GLOBAL PROPERTY TARVIK_FUZZ_OPTIONS_${name})
    list(JOIN options " " options)
    # One seed folder or several (a list): each is quoted on the command line.
    set(corpus_dirs "")
    foreach(dir ${corpus_src})
      string(APPEND corpus_dirs " '${dir}'")
    endforeach()
    set(corpus_src "${corpus_dirs}")
    get_property(prepare GLOBAL PROPERTY TARVIK_FUZZ_PREPARE_${name})
    if(prepare)
      set(prepare "${prepare} && ")
    endif()
    set(corpus_run ${CMAKE_BINARY_DIR}/corpus/${name})
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
              sh -c "mkdir -p '${corpus_run}' && ${prepare}exec '$<TARGET_FILE:${name}>' -max_total_time=${each} ${options} -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 '${corpus_run}' ${corpus_src}")
    math(EXPR limit "${each} + 240")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
  endforeach()
endfunction()

# tarvik_build_only_checks(): the ThreadSanitizer and fuzz trees build by default only their
# test programs, their fuzz targets and the programs their tests run (listed in the global
# property TARVIK_CHECK_TARGETS), with whatever those link; every other library and program
# of the project stays out of `all` (it can still be built by name).
function(tarvik_build_only_checks)
  get_property(keep GLOBAL PROPERTY TARVIK_CHECK_TARGETS)
  get_property(fuzzers GLOBAL PROPERTY TARVIK_FUZZ_TARGETS)
  list(APPEND keep ${fuzzers})
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
         AND NOT t IN_LIST keep)
        set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL TRUE)
      endif()
    endforeach()
  endwhile()
endfunction()
