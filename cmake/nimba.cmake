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
# nimba_test_environment(<test target> <NAME=value>...): the environment of every test case
# of a test program of nimba_add_test, as CTest's ENVIRONMENT property of each (set once the
# cases are discovered; a value may hold ':' and blanks, not ';').
function(nimba_test_environment target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${file}
       "foreach(_case IN LISTS ${target}_TESTS)\n"
       "  set_tests_properties(\"\${_case}\" PROPERTIES ENVIRONMENT [==[${ARGN}]==])\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/nimba_catalog.cmake)

# nimba_subdirectories(<folders...>): adds each folder, which must hold a CMakeLists.txt.
function(nimba_subdirectories)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Collects, into <out>, <dir> and every source folder added below it.
function(_nimba_built_folders dir out)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(all ${dir})
  foreach(sub ${subs})
    _nimba_built_folders(${sub} below)
    list(APPEND all ${below})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Fails configuration when a folder of the source tree holds a CMakeLists.txt that no
# add_subdirectory reached (a folder written but never listed).
function(nimba_check_all_folders_built)
  _nimba_built_folders(${PROJECT_SOURCE_DIR} built)
  file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${lists})
    if(list MATCHES "^(build|\\.git)/")
      continue()
    endif()
    get_filename_component(dir ${PROJECT_SOURCE_DIR}/${list} DIRECTORY)
    if(NOT dir IN_LIST built)
      message(FATAL_ERROR "${dir} holds a CMakeLists.txt that is not part of the build: "
                          "list it in its parent's nimba_subdirectories")
    endif()
  endforeach()
endfunction()

# nimba_deliverables(<targets...>): each must be a target; writes their file names (without
# the ".so" of a library) to <build>/deliverables.txt for the README check.
function(nimba_deliverables)
  set(names "")
  foreach(t ${ARGN})
    if(NOT TARGET ${t})
      message(FATAL_ERROR "deliverable ${t} is not a target of the build")
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      string(APPEND names "$<TARGET_FILE_PREFIX:${t}>$<TARGET_FILE_BASE_NAME:${t}>\n")
    else()
      string(APPEND names "$<TARGET_FILE_NAME:${t}>\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.txt CONTENT "${names}")
  if(BUILD_TESTING)
    add_test(NAME readme_deliverables
             COMMAND ${CMAKE_COMMAND} -DLIST=${CMAKE_BINARY_DIR}/deliverables.txt
                     -DREADME=${PROJECT_SOURCE_DIR}/README.md
                     -P ${PROJECT_SOURCE_DIR}/cmake/check_deliverables.cmake)
  endif()
endfunction()

# ---- programs linked against the platform statically ---------------------------------------
# A command that starts often and does little (wbx) spends a good part of its time in the
# dynamic loader: mapping each shared library, resolving and relocating its symbols. Such a
# program sets the target property NIMBA_STATIC_PLATFORM and gets the platform's shared
# libraries in their static twins:
# - nimba_static_twin(<lib>), called after <lib>'s own links, makes <lib>_static: the same
#   objects in an archive, with the same usage requirements and links;
# - nimba_link(<target> <PUBLIC|PRIVATE|INTERFACE> <libs...>) is target_link_libraries, except
#   that a library with a twin (target property NIMBA_STATIC_TWIN) is linked as the twin into
#   a program with NIMBA_STATIC_PLATFORM and as itself into everything else.
# Every library in such a program's closure links the platform through nimba_link, so that no
# shared copy of a platform library (with state of its own: error records, trace components)
# comes in beside the static one.
function(nimba_link target)
  set(items "")
  foreach(item ${ARGN})
    set(twin "")
    if(TARGET ${item})
      get_target_property(twin ${item} NIMBA_STATIC_TWIN)
    endif()
    if(twin)
      list(APPEND items
           "$<IF:$<BOOL:$<TARGET_PROPERTY:NIMBA_STATIC_PLATFORM>>,${twin},${item}>")
    else()
      list(APPEND items ${item})
    endif()
  endforeach()
  target_link_libraries(${target} ${items})
endfunction()

function(nimba_static_twin lib)
  set(twin ${lib}_static)
  add_library(${twin} STATIC $<TARGET_OBJECTS:${lib}>)
  foreach(prop INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS)
    get_target_property(value ${lib} ${prop})
    if(value)
      set_target_properties(${twin} PROPERTIES ${prop} "${value}")
    endif()
  endforeach()
  # An archive carries every link of its objects: the public ones as they are, the private
  # ones as link-only.
  get_target_property(public ${lib} INTERFACE_LINK_LIBRARIES)
  get_target_property(all ${lib} LINK_LIBRARIES)
  if(public)
    target_link_libraries(${twin} PUBLIC ${public})
  endif()
  if(all)
    target_link_libraries(${twin} PRIVATE ${all})
  endif()
  set_target_properties(${lib} PROPERTIES NIMBA_STATIC_TWIN ${twin})
endfunction()
