# Runs at install time (cmake --install): writes the desktop entry and the
# helper's systemd unit with the paths of the prefix actually installed into,
# which may differ from the configured one (cmake --install --prefix).
# Expects QUORVEL_DATA_SOURCE_DIR, QUORVEL_DATA_BINARY_DIR and the relative
# (or absolute) BINDIR, SBINDIR and DATADIR below.

function(quorvel_install_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

quorvel_install_dir(_bindir "${QUORVEL_BINDIR}")
quorvel_install_dir(_sbindir "${QUORVEL_SBINDIR}")
quorvel_install_dir(_datadir "${QUORVEL_DATADIR}")
set(_app "${_bindir}/Quorvel")
set(_helper "${_sbindir}/quorvel-helper")

foreach(_path IN ITEMS "${_app}" "${_helper}")
  if(_path MATCHES "[\n\r]")
    message(FATAL_ERROR "An install path with a line break cannot be written into a desktop entry or unit: ${_path}")
  endif()
endforeach()

# Desktop Entry "Exec": a path of plain characters stands as it is; anything
# else is quoted, with \ " ` $ escaped inside the quotes, then every backslash
# doubled again for the string value, and % written as %%.
if(_app MATCHES "^[A-Za-z0-9_./+@,:-]+$")
  set(QUORVEL_DESKTOP_EXEC "${_app}")
else()
  string(REPLACE "\\" "\\\\" _q "${_app}")
  string(REPLACE "\"" "\\\"" _q "${_q}")
  string(REPLACE "`" "\\`" _q "${_q}")
  string(REPLACE "$" "\\$" _q "${_q}")
  string(REPLACE "\\" "\\\\" _q "${_q}")
  set(QUORVEL_DESKTOP_EXEC "\"${_q}\"")
endif()
string(REPLACE "%" "%%" QUORVEL_DESKTOP_EXEC "${QUORVEL_DESKTOP_EXEC}")

# systemd "ExecStart": quoted when not plain, with \ and " escaped; % is a
# specifier and becomes %%.
if(_helper MATCHES "^[A-Za-z0-9_./+@,:-]+$")
  set(QUORVEL_HELPER_EXEC "${_helper}")
else()
  string(REPLACE "\\" "\\\\" _q "${_helper}")
  string(REPLACE "\"" "\\\"" _q "${_q}")
  set(QUORVEL_HELPER_EXEC "\"${_q}\"")
endif()
string(REPLACE "%" "%%" QUORVEL_HELPER_EXEC "${QUORVEL_HELPER_EXEC}")

# A folder of this run's own: two installs of one build may run at once.
string(RANDOM LENGTH 12 _tag)
set(_work "${QUORVEL_DATA_BINARY_DIR}/install-${_tag}")
configure_file("${QUORVEL_DATA_SOURCE_DIR}/quorvel.desktop.in" "${_work}/quorvel.desktop" @ONLY)
configure_file("${QUORVEL_DATA_SOURCE_DIR}/quorvel-helper.service.in" "${_work}/quorvel-helper.service" @ONLY)
file(INSTALL "${_work}/quorvel.desktop" DESTINATION "${_datadir}/applications")
if(QUORVEL_INSTALL_SYSTEMD_UNIT)
  file(INSTALL "${_work}/quorvel-helper.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
file(REMOVE_RECURSE "${_work}")
