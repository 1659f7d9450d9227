# The instruments' embedded texts: the "ora" parameter manifest, the drum-kit catalogue,
# the General MIDI drum alias table and the drum-sample integrity list, compiled into
# tarvik_engine_host_instruments byte for byte (embedded_texts.cpp, generated).
#
# The integrity list is made here, at configure time, from a folder of drum samples laid
# out as <kit-id>/<file>: every file the catalogue names must be there, and the list pins
# each one's lower-case SHA-256 and byte length. TARVIK_DRUM_SAMPLES_DIR names that folder;
# left empty it is a fixture set made here with sox (48,000 Hz, mono, 16-bit, 50 ms sines,
# one frequency per note and take). A list made from fixtures pins the fixtures: the real
# samples then never match a pinned digest, are not resident for a kit, and the kits stay
# not ready. A product build names the real samples.
set(TARVIK_DRUM_SAMPLES_DIR "" CACHE PATH
    "Folder <kit-id>/<file> of the drum samples the integrity list pins (empty: sox-made fixtures)")

set(_data ${CMAKE_CURRENT_LIST_DIR})
set(_catalogue ${_data}/drum_kit_catalogue.json)
set(_integrity ${CMAKE_CURRENT_BINARY_DIR}/drum_kit_integrity.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_catalogue})
file(READ ${_catalogue} _catalogue_text)

if(TARVIK_DRUM_SAMPLES_DIR)
  set(_samples ${TARVIK_DRUM_SAMPLES_DIR})
  set(_fixtures OFF)
else()
  set(_samples ${CMAKE_BINARY_DIR}/drum-kit-fixtures)
  set(_fixtures ON)
  find_program(TARVIK_SOX sox REQUIRED)
endif()
set(TARVIK_DRUM_SAMPLES_PINNED ${_samples})

# A JSON string literal of `text` (names with a quote or a backslash stay valid JSON).
function(tarvik_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Runs the queued sox commands side by side (execute_process starts its commands at once).
macro(tarvik_run_sox)
  if(_sox_commands)
    execute_process(${_sox_commands} RESULTS_VARIABLE _sox_results)
    foreach(r ${_sox_results})
      if(NOT r EQUAL 0)
        message(FATAL_ERROR "sox could not make the drum-kit fixtures in ${_samples}")
      endif()
    endforeach()
    set(_sox_commands "")
  endif()
endmacro()

# Per kit, its distinct files in order of first appearance (notes, zones, samples).
set(_entries "")
string(JSON _kits LENGTH "${_catalogue_text}")
math(EXPR _last_kit "${_kits} - 1")
foreach(k RANGE ${_last_kit})
  string(JSON _kit_id GET "${_catalogue_text}" ${k} id)
  string(JSON _notes LENGTH "${_catalogue_text}" ${k} zones)
  set(_files "")
  if(_notes GREATER 0)
    math(EXPR _last_note "${_notes} - 1")
    foreach(n RANGE ${_last_note})
      string(JSON _note MEMBER "${_catalogue_text}" ${k} zones ${n})
      string(JSON _zones LENGTH "${_catalogue_text}" ${k} zones ${_note})
      math(EXPR _last_zone "${_zones} - 1")
      foreach(z RANGE ${_last_zone})
        string(JSON _count LENGTH "${_catalogue_text}" ${k} zones ${_note} ${z} samples)
        math(EXPR _last_sample "${_count} - 1")
        foreach(s RANGE ${_last_sample})
          string(JSON _file GET "${_catalogue_text}" ${k} zones ${_note} ${z} samples ${s})
          if(NOT "${_file}" IN_LIST _files)
            list(APPEND _files "${_file}")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endif()

  set(_kit_entries "")
  set(_sox_commands "")
  foreach(f ${_files})
    set(_path ${_samples}/${_kit_id}/${f})
    if(_fixtures AND NOT EXISTS ${_path})
      # One frequency per kit, note and take, so that every fixture's digest differs.
      string(REGEX MATCH "^[0-9]+" _note "${f}")
      set(_take 0)
      if(f MATCHES "-([0-9]+)\\.flac$")
        set(_take ${CMAKE_MATCH_1})
      endif()
      math(EXPR _hz "100 + 5000 * ${k} + 60 * ${_note} + ${_take}")
      file(MAKE_DIRECTORY ${_samples}/${_kit_id})
      list(APPEND _sox_commands COMMAND ${TARVIK_SOX} -D -n -r 48000 -c 1 -b 16 ${_path} synth 0.05 sine ${_hz})
      list(LENGTH _sox_commands _sox_words)
      if(_sox_words GREATER 200)
        tarvik_run_sox()
      endif()
    endif()
  endforeach()
  tarvik_run_sox()

  foreach(f ${_files})
    set(_path ${_samples}/${_kit_id}/${f})
    if(NOT EXISTS ${_path})
      message(FATAL_ERROR "drum kit integrity: ${_kit_id}/${f} is missing from ${_samples}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
    file(SHA256 ${_path} _digest)
    string(TOLOWER "${_digest}" _digest)
    file(SIZE ${_path} _bytes)
    tarvik_json_string(_name_json "${f}")
    list(APPEND _kit_entries "${_name_json}:{\"sha256\":\"${_digest}\",\"bytes\":${_bytes}}")
  endforeach()
  list(JOIN _kit_entries "," _kit_entries)
  tarvik_json_string(_kit_json "${_kit_id}")
  list(APPEND _entries "${_kit_json}:{${_kit_entries}}")
endforeach()
list(JOIN _entries "," _entries)
file(WRITE ${_integrity}.tmp "{${_entries}}\n")
file(COPY_FILE ${_integrity}.tmp ${_integrity} ONLY_IF_DIFFERENT)
file(REMOVE ${_integrity}.tmp)
if(_fixtures)
  message(STATUS "Drum kit integrity list pins the sox-made fixtures in ${_samples}: "
                 "real drum samples are not resident for a kit (set TARVIK_DRUM_SAMPLES_DIR to pin them)")
else()
  message(STATUS "Drum kit integrity list pins the drum samples in ${_samples}")
endif()

include(${_data}/bank_manifest.cmake)

set(_texts
  bank_manifest ${_bank_manifest}
  ora_manifest ${_data}/ora_manifest.json
  drum_kit_catalogue ${_catalogue}
  gm_drum_aliases ${_data}/gm_drum_aliases.json
  drum_kit_integrity ${_integrity})
set(_embedded ${CMAKE_CURRENT_BINARY_DIR}/embedded_texts.cpp)
add_custom_command(
  OUTPUT ${_embedded}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_embedded} "-DTEXTS=${_texts}" -P ${_data}/embed_texts.cmake
  DEPENDS ${_data}/embed_texts.cmake ${_bank_manifest} ${_data}/ora_manifest.json ${_catalogue} ${_data}/gm_drum_aliases.json
          ${_integrity}
  COMMENT "Embedding the instruments' texts"
  VERBATIM)
target_sources(tarvik_engine_host_instruments PRIVATE ${_embedded})
