# What `cmake --install` puts where, and the manual page it installs.
#   bin/orvik-remote-agent
#   share/man/man1/orvik-remote-agent.1        generated from `help` and the README's option table
#   share/doc/orvik-remote-agent/              README.md, openapi.json, copyright, examples/agent.env
#   lib/systemd/user/orvik-remote-agent.service
# The stand-in service is installed only with ORVIK_INSTALL_SIM=ON (a sandbox to try the
# program against; it is not part of the package).
include(GNUInstallDirs)

option(ORVIK_INSTALL_SIM "Install the stand-in service orvik-remote-sim too" OFF)

set(ORVIK_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/orvik-remote-agent)
set(ORVIK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The manual page, written again whenever the program, the README or the template changes.
# Its date is the sources' (SOURCE_DATE_EPOCH, else the last commit's), so that the same
# sources give the same page.
find_program(ORVIK_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(ORVIK_PYTHON3 NAMES python3 REQUIRED)
set(ORVIK_MANPAGE ${CMAKE_BINARY_DIR}/man/orvik-remote-agent.1)
add_custom_command(
  OUTPUT ${ORVIK_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${ORVIK_PYTHON3} ${ORVIK_PACKAGING_DIR}/manpage.py
          --program $<TARGET_FILE:orvik-remote-agent> --readme ${PROJECT_SOURCE_DIR}/README.md
          --template ${ORVIK_PACKAGING_DIR}/orvik-remote-agent.1.in --out ${ORVIK_MANPAGE}
          --source-dir ${PROJECT_SOURCE_DIR}
  DEPENDS orvik-remote-agent ${PROJECT_SOURCE_DIR}/README.md
          ${ORVIK_PACKAGING_DIR}/manpage.py ${ORVIK_PACKAGING_DIR}/orvik-remote-agent.1.in
  COMMENT "Writing the manual page"
  VERBATIM)
# Sanitizer trees are not installed, and their programs may need a special start (setarch):
# there the page is written only when asked for.
if(ORVIK_FUZZ OR ORVIK_TSAN OR ORVIK_SANITIZE)
  add_custom_target(manpage DEPENDS ${ORVIK_MANPAGE})
else()
  add_custom_target(manpage ALL DEPENDS ${ORVIK_MANPAGE})
endif()

install(TARGETS orvik-remote-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ORVIK_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/openapi.json
              ${ORVIK_PACKAGING_DIR}/copyright
        DESTINATION ${ORVIK_DOCDIR})
install(FILES ${ORVIK_PACKAGING_DIR}/agent.env DESTINATION ${ORVIK_DOCDIR}/examples)

# The unit names the installed program, so it is written at install time, when the prefix
# (`cmake --install --prefix P`, or /usr inside the package) is known.
install(CODE "set(ORVIK_UNIT_TEMPLATE \"${ORVIK_PACKAGING_DIR}/orvik-remote-agent.service.in\")
  set(ORVIK_UNIT_WORK \"${CMAKE_BINARY_DIR}/install-unit\")
  set(ORVIK_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(ORVIK_UNIT_DOCDIR \"${ORVIK_DOCDIR}\")")
install(SCRIPT ${ORVIK_PACKAGING_DIR}/install_unit.cmake)

if(ORVIK_INSTALL_SIM AND TARGET orvik-remote-sim)
  get_target_property(orvik_sim_type orvik-remote-sim TYPE)
  if(orvik_sim_type STREQUAL "EXECUTABLE")
    install(TARGETS orvik-remote-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/tools/sim/README.md DESTINATION ${ORVIK_DOCDIR}
            RENAME orvik-remote-sim.md)
  endif()
endif()
