# tarvik_cpu_forms(<target> [NO_BASELINE]): the target's processor-specific sources
# (`*_avx2.cpp`, beside the portable file of the same name) compile for AVX2 + FMA, each
# alone (never in a unity batch, whose other files would then be built for those
# instruction sets too).
#
# Every build of the target (in every tree: Release, the sanitizer trees, fuzz) then checks
# its objects (check_cpu_form_objects.cmake), and a failure fails the build: an AVX2 object
# defines no weak symbol, no global symbol but its own entry points (`*_avx2` functions)
# and no static initialiser beyond a sanitizer's module constructor; the target's other
# objects (its baseline form; NO_BASELINE: the target is itself built for AVX2) hold no
# VEX-encoded instruction. The test cpu_forms_<target> runs the same check in the test trees.
function(tarvik_cpu_forms target)
  cmake_parse_arguments(ARG "NO_BASELINE" "" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  set(forms "")
  foreach(s ${sources})
    if(s MATCHES "_avx2\\.cpp$")
      list(APPEND forms ${s})
    endif()
  endforeach()
  if(NOT forms)
    return()
  endif()
  set_source_files_properties(${forms} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mfma" SKIP_UNITY_BUILD_INCLUSION ON)
  if(ARG_NO_BASELINE)
    set(baseline OFF)
  else()
    set(baseline ON)
  endif()
  set(check ${CMAKE_COMMAND} "-DOBJECTS=$<TARGET_OBJECTS:${target}>" "-DNM=${CMAKE_NM}"
            "-DOBJDUMP=${CMAKE_OBJDUMP}" -DBASELINE_OBJECTS=${baseline})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${check} "-DPRODUCT=$<TARGET_FILE:${target}>" -P ${PROJECT_SOURCE_DIR}/cmake/check_cpu_form_objects.cmake
    COMMENT "Checking the processor forms of ${target}" VERBATIM)
  if(TARVIK_TESTS AND NOT TARVIK_FUZZ AND NOT TARVIK_TSAN)
    add_test(NAME cpu_forms_${target} COMMAND ${check} -P ${PROJECT_SOURCE_DIR}/cmake/check_cpu_form_objects.cmake)
  endif()
endfunction()
