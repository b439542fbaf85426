# Run at install time: writes the desktop entry with the executable's installed path, which is
# only known once the install prefix is.
# In: OMBRIX_ENTRY_TEMPLATE, OMBRIX_APP_ID, OMBRIX_BINDIR, OMBRIX_DATADIR (relative to the prefix).
set(exec "${CMAKE_INSTALL_PREFIX}/${OMBRIX_BINDIR}/ombrix-desktop")
if(exec MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  # A desktop entry's Exec key takes such a path only double-quoted, with \ " ` $ escaped; the
  # key's own string escaping then doubles every backslash.
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
set(OMBRIX_DESKTOP_EXEC "${exec}")
set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${OMBRIX_DATADIR}/applications")
set(entry "${dir}/${OMBRIX_APP_ID}.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${OMBRIX_ENTRY_TEMPLATE}" "${entry}" @ONLY)
# Refresh the desktop's scheme-handler cache when installing in place (not into a staging root).
find_program(update_db update-desktop-database)
if(update_db AND "$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND "${update_db}" -q "${dir}" RESULT_VARIABLE ignored)
endif()
