# The built-in bank manifest: the instrument bank the product ships, pinned by its byte
# length and lower-case SHA-256, generated here at configure time (bank_manifest.json in
# the build tree, embedded byte for byte).
#
# TARVIK_INSTRUMENT_BANK names the bank file to pin. Left empty, it is the shipped copy of
# Debian's FluidR3Mono_GM.sf3 made here at <build tree>/resources/GeneralUser-GS.sf3 (the
# pad byte the Debian file lacks after its odd-sized sample chunk inserted). The "url" is
# a setting and never fetched.
set(TARVIK_INSTRUMENT_BANK "" CACHE FILEPATH
    "The instrument bank file the built-in manifest pins (empty: the shipped copy of FluidR3Mono_GM.sf3)")
set(TARVIK_INSTRUMENT_BANK_URL "https://models.tarvik.invalid/instrument-banks/GeneralUser-GS.sf3?v=1.0.0" CACHE STRING
    "The bank's download address as the manifest states it (never fetched)")

if(TARVIK_INSTRUMENT_BANK)
  set(_bank ${TARVIK_INSTRUMENT_BANK})
else()
  set(_bank_source /usr/share/sounds/sf3/FluidR3Mono_GM.sf3)
  if(NOT EXISTS ${_bank_source})
    message(FATAL_ERROR "instrument bank: ${_bank_source} is missing (Debian fluidr3mono-gm-soundfont; "
                        "scripts/deps.sh installs it), or set TARVIK_INSTRUMENT_BANK")
  endif()
  set(_bank ${CMAKE_BINARY_DIR}/resources/GeneralUser-GS.sf3)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bank_source} ${_data}/make_shipped_bank.py)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${_data}/make_shipped_bank.py ${_bank_source} ${_bank}
                  RESULT_VARIABLE _bank_result)
  if(NOT _bank_result EQUAL 0)
    message(FATAL_ERROR "instrument bank: could not make ${_bank} from ${_bank_source}")
  endif()
endif()
if(NOT EXISTS ${_bank})
  message(FATAL_ERROR "instrument bank: ${_bank} is missing")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bank})
# Global: the shell's tests start the engine host with the pinned bank too.
set(TARVIK_INSTRUMENT_BANK_PINNED ${_bank} CACHE INTERNAL "The bank the built-in manifest pins")
file(SIZE ${_bank} _bank_size)
file(SHA256 ${_bank} _bank_sha256)
string(TOLOWER "${_bank_sha256}" _bank_sha256)
tarvik_json_string(_bank_url "${TARVIK_INSTRUMENT_BANK_URL}")
set(_bank_manifest ${CMAKE_CURRENT_BINARY_DIR}/bank_manifest.json)
file(WRITE ${_bank_manifest}.tmp
  "{\n"
  "  \"id\": \"builtin-generaluser-gs\",\n"
  "  \"name\": \"GeneralUser GS\",\n"
  "  \"filename\": \"GeneralUser-GS.sf3\",\n"
  "  \"version\": \"1.0.0\",\n"
  "  \"url\": ${_bank_url},\n"
  "  \"size\": ${_bank_size},\n"
  "  \"sha256\": \"${_bank_sha256}\"\n"
  "}\n")
file(COPY_FILE ${_bank_manifest}.tmp ${_bank_manifest} ONLY_IF_DIFFERENT)
file(REMOVE ${_bank_manifest}.tmp)
message(STATUS "Instrument bank manifest pins ${_bank} (${_bank_size} bytes)")
