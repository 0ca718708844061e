# SPDX-License-Identifier: GPL-2.0-or-later
# Installs KestromXml.so where the host loads it, then asks the host whether
# it loads that very file. Run by `cmake --install`; the variables come from the build.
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
# The host's own answer, with every copy it sees: see check-install.sh.
execute_process(COMMAND bash "${KESTROM_SOURCE_DIR}/scripts/lib/check-install.sh"
                        "${KESTROM_INSTALL_DIR}/KestromXml.so" "${KESTROM_PLUGIN_FILE}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host does not load the file just installed (see above)")
endif()
