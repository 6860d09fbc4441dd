# Compiler settings shared by every target of the project.
#
# The modules' arithmetic is defined to the rounding of each 32-bit float
# step, so no build may contract a*b+c into a fused multiply-add or use x87
# excess precision; the 32-bit builds therefore compile floating point with
# SSE2.

if(CMAKE_CROSSCOMPILING)
  set(KETRA_NATIVE OFF)
else()
  set(KETRA_NATIVE ON)
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KETRA_32BIT ON)
else()
  set(KETRA_32BIT OFF)
endif()

add_compile_options(-ffp-contract=off -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$" OR KETRA_32BIT)
  add_compile_options(-msse2 -mfpmath=sse)
endif()

# Warnings, treated as errors, for the project's own code. Third-party code
# (GoogleTest built from source) is added before this is applied to targets.
set(KETRA_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(KETRA_SANITIZE)
  # The sanitizers' instrumentation makes GCC 12 report false
  # maybe-uninitialized warnings inside the standard library (std::regex,
  # std::function); keep them visible but not fatal there.
  list(APPEND KETRA_WARNINGS -Wno-error=maybe-uninitialized)
endif()

function(ketra_warnings target)
  target_compile_options(${target} PRIVATE ${KETRA_WARNINGS})
endfunction()

if(WIN32)
  # Self-contained executables and DLLs: no MinGW runtime DLLs beside them.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# ketra_add_plugin(<target> FILE <file name without suffix> SUFFIX <.sem|.sep>
#                  EXPORTS <symbol>... SOURCES <file>... [LIBS <lib>...])
#
# Builds a plug-in file into ${CMAKE_BINARY_DIR}/plugins/ with exactly the
# given name (no lib prefix) and exports only the listed entry points: a
# linker version script on ELF, explicit dllexport on Windows.
function(ketra_add_plugin target)
  cmake_parse_arguments(P "" "FILE;SUFFIX" "EXPORTS;SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  ketra_warnings(${target})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${P_FILE}"
    SUFFIX "${P_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/plugins"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Identical-code folding could merge an empty plain entry with a member
  # function (another calling convention on 32-bit Windows) or make two
  # process functions compare equal.
  target_compile_options(${target} PRIVATE -fno-ipa-icf)
  target_compile_definitions(${target} PRIVATE KETRA_BUILDING_PLUGIN=1)
  if(P_LIBS)
    target_link_libraries(${target} PRIVATE ${P_LIBS})
  endif()
  if(NOT WIN32)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map")
    list(JOIN P_EXPORTS "; " syms)
    file(WRITE "${script}" "{\n  global: ${syms};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${script}" -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  else()
    target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols)
  endif()
endfunction()
