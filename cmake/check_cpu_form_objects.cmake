# cmake -DOBJECTS=<a;b;...> -DNM=<nm> -DOBJDUMP=<objdump> [-DBASELINE_OBJECTS=ON]
#       [-DPRODUCT=<file>] -P check_cpu_form_objects.cmake
# The rules that keep a target's processor forms apart (see cpu_forms.cmake). Each AVX2
# object (`*_avx2.cpp.o`):
#   1. defines no weak symbol (an inline function or template instantiation emitted out of
#      line, a vtable: the linker could keep that copy for the whole program);
#   2. defines no other global symbol than its own entry points: functions whose names end
#      in `_avx2` (a strong definition of anything else could stand in for a baseline
#      function or datum of that name);
#   3. has no static initialiser, beyond a sanitizer's module constructor (it would run
#      AVX2 code at start on every processor).
# With BASELINE_OBJECTS, every other object of the target (the baseline form) holds no
# VEX- or EVEX-encoded instruction (which the baseline x86-64 lacks).
# On failure the product (`PRODUCT`, the target's archive or shared object) is removed, so
# that the next build makes it and checks it again.
set(failures "")

function(fail text)
  set(failures "${failures}\n  ${text}" PARENT_SCOPE)
endfunction()

# Module constructors the sanitizers add to every object they instrument: GCC's (priority
# 99, from AddressSanitizer or ThreadSanitizer: `_sub_I_00099_<n>`) and clang's
# (AddressSanitizer, ThreadSanitizer, the fuzzer's coverage counters).
set(sanitizer_constructor "^((_GLOBAL_)?_sub_I_00099_[0-9]+.*|(asan|tsan|msan)\\.module_ctor|sancov\\.module_ctor.*)$")

set(checked 0)
set(baselines 0)
foreach(object ${OBJECTS})
  if(NOT object MATCHES "_avx2\\.cpp\\.o$")
    if(BASELINE_OBJECTS)
      math(EXPR baselines "${baselines} + 1")
      # One instruction a line (the widest is 15 bytes), its encoding first: after optional
      # segment or address-size prefixes, c4/c5 (VEX) or 62 (EVEX) can only open a VEX or
      # EVEX instruction in 64-bit code.
      execute_process(COMMAND ${OBJDUMP} -d --insn-width=15 ${object}
                      COMMAND grep -m 1 -E "^ *[0-9a-f]+:\t((26|2e|36|3e|64|65|67) )*(c4|c5|62) "
                      OUTPUT_VARIABLE vex RESULT_VARIABLE status)
      if(vex)
        string(STRIP "${vex}" vex)
        fail("${object}: the baseline form holds a VEX-encoded instruction: ${vex}")
      endif()
    endif()
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${NM} --defined-only ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(constructors 0)
  foreach(line ${lines})
    if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.*)$")
      continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(symbol "${CMAKE_MATCH_2}")
    if(symbol MATCHES "${sanitizer_constructor}")
      math(EXPR constructors "${constructors} + 1")
      continue()
    endif()
    if(symbol MATCHES "^_GLOBAL__sub_I_")
      fail("${object}: a static initialiser, ${symbol}")
      continue()
    endif()
    # DW.ref.__gxx_personality_v0 is the exception tables' pointer to the one personality
    # routine, not code; the sanitizers' own globals are theirs, and so is the type
    # information of function types (_ZTIF, _ZTSF) that clang's function sanitizer emits
    # for the functions it checks: data, the same in every form.
    if(symbol MATCHES "^DW\\.ref\\." OR symbol MATCHES "^(__asan_|___asan_|__odr_asan|__sancov_|__tsan_|_ZT[IS]F)")
      continue()
    endif()
    if(NOT type MATCHES "^[A-Zuvwi]$")
      continue()  # local
    endif()
    execute_process(COMMAND c++filt "${symbol}" OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(type MATCHES "^[WwVvu]$")
      fail("${object}: a weak symbol the linker may merge into the baseline path: ${name}")
      continue()
    endif()
    # The function's own name: before its parameters, after its namespaces.
    string(REGEX REPLACE "\\(.*$" "" function "${name}")
    string(REGEX REPLACE "^.*::" "" function "${function}")
    if(NOT type STREQUAL "T" OR NOT function MATCHES "_avx2$")
      fail("${object}: a global symbol that is not one of its entry points (functions named *_avx2): ${type} ${name}")
    endif()
  endforeach()
  # Every entry of .init_array and .ctors (8 bytes each) runs at start.
  execute_process(COMMAND ${OBJDUMP} -h ${object} OUTPUT_VARIABLE sections RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  string(REPLACE "\n" ";" rows "${sections}")
  set(entries 0)
  foreach(row ${rows})
    if(row MATCHES "^ *[0-9]+ +\\.(init_array|ctors)[^ ]* +([0-9a-fA-F]+) ")
      math(EXPR entries "${entries} + 0x${CMAKE_MATCH_2} / 8")
    endif()
  endforeach()
  if(entries GREATER constructors)
    fail("${object}: ${entries} start-up constructor(s), of which ${constructors} a sanitizer's: a static initialiser")
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no AVX2 object among: ${OBJECTS}")
endif()
if(failures)
  if(PRODUCT)
    file(REMOVE "${PRODUCT}")
  endif()
  message(FATAL_ERROR "the processor forms are not kept apart:${failures}")
endif()
if(BASELINE_OBJECTS)
  message(STATUS "${checked} AVX2 object(s): entry points only, no static initialiser; ${baselines} baseline object(s) without VEX")
else()
  message(STATUS "${checked} AVX2 object(s): entry points only, no static initialiser")
endif()
