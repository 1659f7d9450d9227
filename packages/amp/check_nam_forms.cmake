# cmake -DBASELINE=<libtarvik_amp_nam.a> -DAVX2=<libtarvik_amp_nam_avx2.so> -DNM=<nm>
#       -DOBJDUMP=<objdump> [-DPRODUCT=<file>] -P check_nam_forms.cmake
# The runner's forms stay apart: the baseline library's code holds no VEX-encoded
# instruction (no AVX of any width), the AVX2 object does use 256-bit vectors, its fused
# multiply-adds lie in the fused layer passes alone (its Eigen code is built without them),
# and its dynamic symbol table defines its entry point alone. A build step of the baseline
# library (which builds after the object) in every tree; on failure `PRODUCT` is removed
# so that the next build checks again.
function(refuse text)
  if(PRODUCT)
    file(REMOVE "${PRODUCT}")
  endif()
  message(FATAL_ERROR "${text}")
endfunction()

function(disassemble file out)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${file}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${file}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# One instruction a line, its encoding first: c4/c5 (VEX) or 62 (EVEX), after optional
# segment or address-size prefixes, open only VEX or EVEX instructions in 64-bit code.
execute_process(COMMAND ${OBJDUMP} -d --insn-width=15 ${BASELINE}
                COMMAND grep -m 1 -E "^ *[0-9a-f]+:\t((26|2e|36|3e|64|65|67) )*(c4|c5|62) "
                OUTPUT_VARIABLE line)
if(line)
  string(STRIP "${line}" line)
  refuse("the baseline runner ${BASELINE} holds a VEX-encoded instruction: ${line}")
endif()

disassemble(${AVX2} avx2)
if(NOT avx2 MATCHES "vmulps[^\n]*%ymm")
  refuse("${AVX2} holds no 256-bit multiply: not built for AVX2")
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
    refuse("${AVX2}: a fused multiply-add outside the fused layer passes, in ${name}")
  endif()
endforeach()
if(fused EQUAL 0)
  refuse("${AVX2}: the fused layer passes hold no fused multiply-add: not built for FMA")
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
  refuse("${AVX2} must export tarvik_amp_nam_avx2_form alone; it defines:\n  ${text}")
endif()
message(STATUS "baseline runner without VEX; the AVX2 form exports its entry point alone, FMA in ${fused} fused pass(es) only")
