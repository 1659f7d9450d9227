# cmake -DOBJECTS=<a;b;...> -DNM=<nm> -P check_cpu_form_objects.cmake
# Fails when an AVX2 object defines a weak symbol (see cpu_forms.cmake).
set(checked 0)
set(found "")
foreach(object ${OBJECTS})
  if(NOT object MATCHES "_avx2\\.cpp\\.o$")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${NM} --defined-only ${object}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line ${lines})
    # "<address> <type> <name>": W/w/V/v weak, u unique global (GNU); all may be merged.
    # DW.ref.__gxx_personality_v0 is the exception tables' pointer to the one personality
    # routine, not code.
    if(line MATCHES " DW\\.ref\\." OR NOT line MATCHES "^[0-9a-fA-F]* [WwVvu] (.*)$")
      continue()
    endif()
    execute_process(COMMAND c++filt "${CMAKE_MATCH_1}" OUTPUT_VARIABLE name
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND found "${object}: ${name}")
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no AVX2 object among: ${OBJECTS}")
endif()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "AVX2 objects define weak symbols the linker may merge into the baseline path:\n  ${text}")
endif()
message(STATUS "${checked} AVX2 object(s), no weak symbol")
