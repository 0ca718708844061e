# Installs KestromXml.so where the host loads it, then asks the host whether
# it does. Run by `cmake --install`; the variables come from the build.
if(KESTROM_INSTALL_DIR STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    set(KESTROM_INSTALL_DIR "${KESTROM_GLOBAL_DIR}")
  else()
    set(KESTROM_INSTALL_DIR "$ENV{HOME}/.local/lib/wireshark/plugins/${KESTROM_HOST_VERSION}/epan")
  endif()
endif()

file(INSTALL DESTINATION "$ENV{DESTDIR}${KESTROM_INSTALL_DIR}" TYPE MODULE FILES "${KESTROM_PLUGIN_FILE}")
message(STATUS "KestromXml.so installed in ${KESTROM_INSTALL_DIR}")

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return() # staged install: nothing for the host to load yet
endif()
find_program(TSHARK tshark)
if(NOT TSHARK)
  message(WARNING "tshark not found: cannot check that the host loads the plugin")
  return()
endif()
execute_process(COMMAND "${TSHARK}" -G plugins OUTPUT_VARIABLE plugins ERROR_QUIET)
string(REGEX MATCH "KestromXml.so[^\n]*" loaded "${plugins}")
if(loaded STREQUAL "")
  message(FATAL_ERROR "tshark does not list KestromXml.so among its plugins; "
                      "it looks in ${KESTROM_GLOBAL_DIR} and, for users other than root, "
                      "in ~/.local/lib/wireshark/plugins/${KESTROM_HOST_VERSION}/epan")
endif()
string(REGEX REPLACE "[ \t]+" " " loaded "${loaded}")
message(STATUS "tshark loads it: ${loaded}")
