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
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow
                      -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

# tarvik_add_tests(<name> <libs...>): one test program per package from tests/*_test.cpp.
# Files named *_concurrency_test.cpp also go into a ThreadSanitizer program when TARVIK_TSAN is on.
function(tarvik_add_tests name)
  if(TARVIK_FUZZ)
    return()
  endif()
  # A caller's own `sources` variable must not leak in (the bench tree builds no tests).
  set(sources "")
  if(TARVIK_TSAN)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_concurrency_test.cpp)
  elseif(TARVIK_TESTS)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(${name} ${sources} ${support})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TARVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARVIK_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
