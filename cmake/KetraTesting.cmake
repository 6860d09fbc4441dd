# GoogleTest for every preset. It is built from the sources Debian ships in
# /usr/src/googletest, so the 32-bit Linux and Windows builds get a
# GoogleTest of their own target.
if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/_googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)

# ketra_add_test(<name> SOURCES <file>... [LIBS <lib>...] [PLUGINS <target>...]
#                [LABELS <label>...] [PROPERTIES <name> <value>...])
#
# One test executable. The plug-in targets it loads are built first, and the
# executable learns their folder through KETRA_PLUGIN_DIR. On native builds
# every GoogleTest case becomes its own CTest test; on cross builds the
# executable runs as one test through the cross-compiling emulator (Wine).
# LABELS mark its tests for `ctest -L LABEL` (say, the ones needing a JACK
# server); PROPERTIES are further test properties of each (RESOURCE_LOCK).
function(ketra_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PLUGINS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  ketra_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KETRA_PLUGIN_DIR="${CMAKE_BINARY_DIR}/plugins")
  if(T_PLUGINS)
    add_dependencies(${name} ${T_PLUGINS})
  endif()
  set(properties ${T_PROPERTIES})
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    if(properties)
      set_tests_properties(${name} PROPERTIES ${properties})
    endif()
  elseif(properties)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
