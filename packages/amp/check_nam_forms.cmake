# cmake -DBASELINE=<libtarvik_amp_nam.a> -DAVX2=<libtarvik_amp_nam_avx2.so> -DNM=<nm>
#       -DOBJDUMP=<objdump> -P check_nam_forms.cmake
# The runner's forms stay apart: the baseline library's code uses no ymm register (no AVX
# instruction), the AVX2 object does use 256-bit vectors, its fused multiply-adds lie in the
# fused layer passes alone (its Eigen code is built without them), and its dynamic symbol
# table defines its entry point alone.
function(disassemble file out)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${file}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${file}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

disassemble(${BASELINE} baseline)
string(REGEX MATCH "[^\n]*%ymm[^\n]*" line "${baseline}")
if(line)
  message(FATAL_ERROR "the baseline runner ${BASELINE} holds AVX code: ${line}")
endif()

disassemble(${AVX2} avx2)
if(NOT avx2 MATCHES "vmulps[^\n]*%ymm")
  message(FATAL_ERROR "${AVX2} holds no 256-bit multiply: not built for AVX2")
endif()

# objdump parts functions with a blank line; each part opens with "<address> <symbol>:".
string(REPLACE ";" "," parts "${avx2}")
string(REPLACE "\n\n" ";" parts "${parts}")
set(fused 0)
foreach(part ${parts})
  if(NOT part MATCHES "vfn?m(add|sub)[0-9]*[ps][sd]")
    continue()
  endif()
  string(REGEX MATCH "<[^>\n]*>:" name "${part}")
  if(name MATCHES "5fused")
    math(EXPR fused "${fused} + 1")
  else()
    message(FATAL_ERROR "${AVX2}: a fused multiply-add outside the fused layer passes, in ${name}")
  endif()
endforeach()
if(fused EQUAL 0)
  message(FATAL_ERROR "${AVX2}: the fused layer passes hold no fused multiply-add: not built for FMA")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${AVX2} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${AVX2}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
foreach(l ${lines})
  if(l MATCHES "^[0-9a-fA-F]* [A-Za-z] (.*)$")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT exported STREQUAL "tarvik_amp_nam_avx2_form")
  list(JOIN exported "\n  " text)
  message(FATAL_ERROR "${AVX2} must export tarvik_amp_nam_avx2_form alone; it defines:\n  ${text}")
endif()
message(STATUS "baseline runner without AVX; the AVX2 form exports its entry point alone, FMA in ${fused} fused pass(es) only")
