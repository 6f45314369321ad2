# The machine's JDK: the Java virtual machine the power plug-in embeds and the compiler of the
# Java class it drives. JAVA_HOME names it when set; otherwise it is the JDK of the javac on
# PATH (links followed). Its version must be 17, and the headers, libjvm, javac and jar all
# come from that one JDK, so that what is compiled, linked and run agree.
#
#   nimba_jvm              imported target: libjvm with the JNI headers
#   NIMBA_JDK_HOME         the JDK's directory
#   NIMBA_JVM_LIBRARY_DIR  its lib/server (the run-time search path of what links libjvm)
#   NIMBA_JAVAC, NIMBA_JAR its compiler and archiver
include_guard(GLOBAL)

if(DEFINED ENV{JAVA_HOME} AND NOT "$ENV{JAVA_HOME}" STREQUAL "")
  set(_nimba_jdk "$ENV{JAVA_HOME}")
  set(_nimba_jdk_from "JAVA_HOME")
else()
  find_program(_nimba_javac_on_path javac NO_CACHE)
  if(NOT _nimba_javac_on_path)
    message(FATAL_ERROR "No JDK: JAVA_HOME is not set and there is no javac on PATH "
                        "(scripts/setup installs openjdk-17-jdk-headless)")
  endif()
  file(REAL_PATH "${_nimba_javac_on_path}" _nimba_javac_real)
  get_filename_component(_nimba_jdk_bin "${_nimba_javac_real}" DIRECTORY)
  get_filename_component(_nimba_jdk "${_nimba_jdk_bin}" DIRECTORY)
  set(_nimba_jdk_from "the javac on PATH (${_nimba_javac_on_path})")
endif()

foreach(_nimba_part bin/javac bin/jar include/jni.h include/linux/jni_md.h lib/server/libjvm.so)
  if(NOT EXISTS "${_nimba_jdk}/${_nimba_part}")
    message(FATAL_ERROR "The JDK ${_nimba_jdk} (from ${_nimba_jdk_from}) has no ${_nimba_part}")
  endif()
endforeach()

execute_process(COMMAND "${_nimba_jdk}/bin/javac" -version
                OUTPUT_VARIABLE _nimba_javac_version ERROR_VARIABLE _nimba_javac_version
                RESULT_VARIABLE _nimba_javac_rc)
string(STRIP "${_nimba_javac_version}" _nimba_javac_version)
if(NOT _nimba_javac_rc EQUAL 0 OR NOT _nimba_javac_version MATCHES "^javac 17([.][0-9.]+)?$")
  message(FATAL_ERROR "The JDK ${_nimba_jdk} (from ${_nimba_jdk_from}) is not version 17: "
                      "\"${_nimba_javac_version}\"")
endif()

set(NIMBA_JDK_HOME "${_nimba_jdk}")
set(NIMBA_JVM_LIBRARY_DIR "${_nimba_jdk}/lib/server")
set(NIMBA_JAVAC "${_nimba_jdk}/bin/javac")
set(NIMBA_JAR "${_nimba_jdk}/bin/jar")

add_library(nimba_jvm SHARED IMPORTED GLOBAL)
set_target_properties(nimba_jvm PROPERTIES
  IMPORTED_LOCATION "${NIMBA_JVM_LIBRARY_DIR}/libjvm.so"
  INTERFACE_INCLUDE_DIRECTORIES "${_nimba_jdk}/include;${_nimba_jdk}/include/linux")
message(STATUS "JDK: ${NIMBA_JDK_HOME} (${_nimba_javac_version}, from ${_nimba_jdk_from})")
