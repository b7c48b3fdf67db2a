# Run by CPack in the staging tree of the Debian package, after the install rules and before
# the package is made: what Debian's policy wants that `cmake --install` does not make.
#  - manual pages compressed with gzip -9n (no name or time inside: the same sources give
#    the same package)
#  - usr/share/doc/<package>/changelog.Debian.gz with one entry for this version, dated by the
#    sources' time (the last commit, or SOURCE_DATE_EPOCH)
#  - lintian's overrides for what is true of every package built this way
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(gzip "${CPACK_ORVIK_GZIP}")

file(GLOB_RECURSE pages "${root}/share/man/*.[1-9]")
foreach(page ${pages})
  execute_process(COMMAND "${gzip}" -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page}: ${rc}")
  endif()
endforeach()

set(version "${CPACK_PACKAGE_VERSION}")
if(CPACK_DEBIAN_PACKAGE_RELEASE)
  string(APPEND version "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
# string(TIMESTAMP) and CPack's archive both take SOURCE_DATE_EPOCH: files in the package get
# the same time as the changelog entry.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_ORVIK_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(WRITE "${doc}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium

  * Built from the project's sources at version ${CPACK_PACKAGE_VERSION}; the
    changes are in the project's history.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
execute_process(COMMAND "${gzip}" -9nf "${doc}/changelog.Debian" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip changelog.Debian: ${rc}")
endif()

file(WRITE "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}"
"# Built from the project's sources, not uploaded to Debian: no bug of the archive to close.
${CPACK_PACKAGE_NAME}: initial-upload-closes-no-bugs
")
