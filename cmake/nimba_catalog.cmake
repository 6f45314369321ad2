# nimba_add_catalog(<target> NAME <catalog file name> SET <set number> TABLE <C symbol>
#                   COUNT <entries> SOURCES <source files defining the table>)
#
# Turns a built-in message table of <target> into a real message catalog at build time: a
# small generator program is compiled from platform/cu/catalog_gen.cpp and the given
# sources, it writes the table as a gencat source (entry 0 reserved and not written), gencat
# compiles it, and the catalog lands in the stage at /usr/share/nimba/nls/C/<name>, where
# cu_catopen_1 finds it under a fresh NIMBA_ROOT. The table is an array with external C
# linkage, e.g.
#   extern "C" const char* const cu_mesgtbl_TOLMRM_set[77] = {"Reserved: DO NOT USE!", ...};
# When <target> is a target, it depends on the catalog, so building it builds the catalog,
# and the generator compiles the sources with its include directories and definitions.
find_program(NIMBA_GENCAT gencat REQUIRED)

function(nimba_add_catalog target)
  cmake_parse_arguments(C "" "NAME;SET;TABLE;COUNT" "SOURCES" ${ARGN})
  foreach(arg NAME SET TABLE COUNT SOURCES)
    if(NOT C_${arg})
      message(FATAL_ERROR "nimba_add_catalog(${target}): ${arg} is required")
    endif()
  endforeach()
  string(MAKE_C_IDENTIFIER "${C_NAME}" cname)
  set(gen ${target}_${cname}_gen)
  add_executable(${gen} ${PROJECT_SOURCE_DIR}/platform/cu/catalog_gen.cpp ${C_SOURCES})
  nimba_warnings(${gen})
  target_compile_definitions(${gen} PRIVATE CATALOG_TABLE=${C_TABLE}
                             CATALOG_TABLE_NAME="${C_TABLE}" CATALOG_COUNT=${C_COUNT}
                             CATALOG_SET=${C_SET})
  target_include_directories(${gen} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${PROJECT_SOURCE_DIR}/platform/include)
  if(TARGET ${target})
    target_include_directories(${gen} PRIVATE
                               $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${gen} PRIVATE
                               $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    # The table's source may include headers that reach the target only through what it
    # links (an interface library of public headers, for example).
    target_link_libraries(${gen} PRIVATE $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
  endif()

  set(msg ${CMAKE_CURRENT_BINARY_DIR}/${cname}.msg)
  set(dest_dir ${NIMBA_STAGE_DIR}/usr/share/nimba/nls/C)
  set(cat ${dest_dir}/${C_NAME})
  add_custom_command(OUTPUT ${cat}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dest_dir}
    COMMAND $<TARGET_FILE:${gen}> ${msg}
    COMMAND ${CMAKE_COMMAND} -E remove -f ${cat}
    COMMAND ${NIMBA_GENCAT} ${cat} ${msg}
    DEPENDS ${gen}
    BYPRODUCTS ${msg}
    COMMENT "Message catalog ${C_NAME}"
    VERBATIM)
  add_custom_target(${target}_${cname} ALL DEPENDS ${cat})
  if(TARGET ${target})
    add_dependencies(${target} ${target}_${cname})
  endif()
endfunction()
