# Part of `cmake --install` (and of the package's staging): writes the systemd user unit with
# the paths of this installation and installs it under lib/systemd/user. Set beforehand by
# cmake/install.cmake: ORVIK_UNIT_TEMPLATE, ORVIK_UNIT_WORK (a scratch folder in the build
# tree), ORVIK_UNIT_BINDIR and ORVIK_UNIT_DOCDIR (relative to the prefix, or absolute).
foreach(dir BINDIR DOCDIR)
  if(NOT IS_ABSOLUTE "${ORVIK_UNIT_${dir}}")
    set(ORVIK_UNIT_${dir} "${CMAKE_INSTALL_PREFIX}/${ORVIK_UNIT_${dir}}")
  endif()
endforeach()
file(READ "${ORVIK_UNIT_TEMPLATE}" unit)
string(REPLACE "@BINDIR@" "${ORVIK_UNIT_BINDIR}" unit "${unit}")
string(REPLACE "@DOCDIR@" "${ORVIK_UNIT_DOCDIR}" unit "${unit}")
# One folder per destination: a package build and a plain install may run at once.
string(MD5 dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(made "${ORVIK_UNIT_WORK}/${dest}/orvik-remote-agent.service")
file(WRITE "${made}" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE FILES "${made}")
