# tarvik_cpu_forms(<target>): the target's processor-specific sources (`*_avx2.cpp`, beside
# the portable file of the same name) compile for AVX2 + FMA, each alone (never in a unity
# batch, whose other files would then be built for those instruction sets too). The test
# cpu_forms_<target> lists the weak symbols of those objects and fails on any: a weak
# definition (an inline function or template instantiation emitted out of line, a vtable)
# could be the copy the linker keeps for the whole program, and the baseline path would
# then run AVX2 code.
function(tarvik_cpu_forms target)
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
  if(TARVIK_TESTS AND NOT TARVIK_FUZZ AND NOT TARVIK_TSAN)
    add_test(NAME cpu_forms_${target}
      COMMAND ${CMAKE_COMMAND} "-DOBJECTS=$<TARGET_OBJECTS:${target}>" "-DNM=${CMAKE_NM}"
              -P ${PROJECT_SOURCE_DIR}/cmake/check_cpu_form_objects.cmake)
  endif()
endfunction()
