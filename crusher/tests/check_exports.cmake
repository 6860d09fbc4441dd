# Checks that a plug-in file exports exactly the names in EXPECTED.
#   cmake -DPLUGIN=<file> -DFORMAT=elf|pe -DTOOL=<nm or objdump>
#         -DEXPECTED=<name;...> -P check_exports.cmake
if(FORMAT STREQUAL "elf")
  execute_process(COMMAND "${TOOL}" -D --defined-only "${PLUGIN}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  set(pattern "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
else()
  execute_process(COMMAND "${TOOL}" -p "${PLUGIN}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  set(pattern "^[ \t]*\\[[ 0-9]+\\] (.+)$")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot list the exports of '${PLUGIN}' with ${TOOL}")
endif()

# On PE the names stand in the name pointer table, which ends at the next
# empty line.
set(exported "")
set(in_names OFF)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(STRIP "${line}" stripped)
  if(FORMAT STREQUAL "elf")
    if(stripped MATCHES "${pattern}")
      list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
  elseif(stripped MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names ON)
  elseif(in_names AND stripped STREQUAL "")
    set(in_names OFF)
  elseif(in_names AND line MATCHES "${pattern}")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(NOT exported STREQUAL EXPECTED)
  message(FATAL_ERROR
    "'${PLUGIN}' exports [${exported}], expected exactly [${EXPECTED}]")
endif()
message(STATUS "'${PLUGIN}' exports exactly [${exported}]")
