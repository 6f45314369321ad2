# Build helpers shared by every folder of the project.
include(GoogleTest)

# The stage is a tree laid out like the root of an installed system ("/usr/sbin/ostrel/cfg/...",
# the message catalogs, ...). A fresh NIMBA_ROOT for a test or the demo starts as a copy of it.
set(NIMBA_STAGE_DIR ${CMAKE_BINARY_DIR}/stage CACHE INTERNAL "installed-tree image")
file(MAKE_DIRECTORY ${NIMBA_STAGE_DIR})

# Our own code builds with every warning an error.
function(nimba_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# nimba_stage_file(<source> <absolute destination path>): install a file of the source tree
# into the stage at build time, e.g. nimba_stage_file(qzwbx.acls /usr/sbin/ostrel/cfg/qzwbx.acls).
function(nimba_stage_file src dest)
  get_filename_component(abs_src ${src} ABSOLUTE)
  string(MAKE_C_IDENTIFIER "stage${dest}" tname)
  add_custom_command(OUTPUT ${NIMBA_STAGE_DIR}${dest}
    COMMAND ${CMAKE_COMMAND} -E copy ${abs_src} ${NIMBA_STAGE_DIR}${dest}
    DEPENDS ${abs_src} VERBATIM)
  add_custom_target(${tname} ALL DEPENDS ${NIMBA_STAGE_DIR}${dest})
endfunction()

# nimba_add_test(<name> SOURCES <files...> LIBS <libraries...> [LABELS <labels...>]
#                [TIMEOUT <seconds>] [SERIAL])
# A GoogleTest program; every test case runs as its own process under a fresh NIMBA_ROOT
# (see platform/testing/fresh_root.h), so cases never share state and may run in parallel.
function(nimba_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  nimba_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} nimba_test_main GTest::gtest GTest::gmock
                        Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/nimba_catalog.cmake)
