# SPDX-License-Identifier: GPL-2.0-or-later
# Installs KestromXml.so where the host loads it, then asks the host whether
# it loads that very file. Run by `cmake --install`; the variables come from the build.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  # A staged install, for a package: the host's global folder unless told
  # otherwise, and nothing for the host to load yet.
  # (file(INSTALL) puts DESTDIR before the folder itself.)
  if(KESTROM_INSTALL_DIR STREQUAL "")
    set(KESTROM_INSTALL_DIR "${KESTROM_GLOBAL_DIR}")
  endif()
  file(INSTALL DESTINATION "${KESTROM_INSTALL_DIR}" TYPE MODULE FILES "${KESTROM_PLUGIN_FILE}")
  return()
endif()
if(KESTROM_INSTALL_DIR STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    set(KESTROM_INSTALL_DIR "${KESTROM_GLOBAL_DIR}")
  else()
    set(KESTROM_INSTALL_DIR "$ENV{HOME}/.local/lib/wireshark/plugins/${KESTROM_HOST_VERSION}/epan")
  endif()
endif()

# The installer's own step: a package's file is left alone, and the host is
# asked whether it loads the file just installed (see place-plugin.sh).
execute_process(COMMAND bash "${KESTROM_SOURCE_DIR}/scripts/lib/place-plugin.sh"
                        "${KESTROM_INSTALL_DIR}" "${KESTROM_PLUGIN_FILE}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the install of KestromXml.so failed (see above)")
endif()
