# SPDX-License-Identifier: GPL-2.0-or-later
# `cmake --build build --target deb` makes
# kestrom-xml_<version>-1~deb<release>_<arch>.deb in the build folder: the
# plugin in this host's global plugin folder, for the libwireshark it was
# built against, kestrom_tshark in /usr/bin, and its licence in Debian's
# copyright format.

# The package's contents, as the build knows them; the tests make the same
# package in a scratch folder.
set(KESTROM_DEB_ARGS
  --version "${PROJECT_VERSION}"
  --plugin "$<TARGET_FILE:KestromXml>"
  --tool "$<TARGET_FILE:kestrom_tshark>"
  --folder "${Wireshark_PLUGIN_INSTALL_DIR}/epan"
  --host-version "${Wireshark_VERSION}"
  --readme "${PROJECT_SOURCE_DIR}/README.md"
)
add_custom_target(deb
  COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/lib/make-deb.sh" ${KESTROM_DEB_ARGS}
          --out "${PROJECT_BINARY_DIR}"
  DEPENDS KestromXml kestrom_tshark
  VERBATIM
)
