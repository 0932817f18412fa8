# Run by `cmake --install`: writes the desktop entry with the program's path under the prefix chosen then
# (--prefix included). Set before: VELMORA_SOURCE_DIR, VELMORA_BINARY_DIR, VELMORA_BINDIR, VELMORA_DATADIR.
set(program "${CMAKE_INSTALL_PREFIX}/${VELMORA_BINDIR}/velmora")
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "The install prefix holds a line break, which a desktop entry cannot name.")
endif()
# One quoted argument of Exec: inside the quotes ", `, $ and \ take a backslash, the key's own escaping then
# doubles every backslash, and % is written %%.
string(REPLACE "\\" "\\\\\\\\" VELMORA_INSTALLED_EXECUTABLE "${program}")
string(REPLACE "\"" "\\\\\"" VELMORA_INSTALLED_EXECUTABLE "${VELMORA_INSTALLED_EXECUTABLE}")
string(REPLACE "`" "\\\\`" VELMORA_INSTALLED_EXECUTABLE "${VELMORA_INSTALLED_EXECUTABLE}")
string(REPLACE "$" "\\\\$" VELMORA_INSTALLED_EXECUTABLE "${VELMORA_INSTALLED_EXECUTABLE}")
string(REPLACE "%" "%%" VELMORA_INSTALLED_EXECUTABLE "${VELMORA_INSTALLED_EXECUTABLE}")
set(VELMORA_INSTALLED_EXECUTABLE "\"${VELMORA_INSTALLED_EXECUTABLE}\"")
configure_file("${VELMORA_SOURCE_DIR}/packaging/app.velmora.mac.desktop.in"
  "${VELMORA_BINARY_DIR}/packaging/app.velmora.mac.desktop" @ONLY)
file(INSTALL "${VELMORA_BINARY_DIR}/packaging/app.velmora.mac.desktop"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${VELMORA_DATADIR}/applications")
