# The Debian package (scripts/package): `cpack` in a build tree writes
# orvik-remote-agent_<version>-<revision>_<arch>.deb from the install rules of install.cmake,
# with Depends from dpkg-shlibdeps, the binary stripped, and the files Debian's policy wants
# beside them (compressed manual page, changelog.Debian.gz, copyright) added by
# packaging/deb_files.cmake in the staging tree.
set(ORVIK_PACKAGE_MAINTAINER "Orvik Remote for Agent developers <agent@orvik-remote.example>"
    CACHE STRING "Maintainer field of the Debian package (name <address>)")
set(ORVIK_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvik-remote-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local HTTP API through which AI agents drive remote devices")
set(CPACK_PACKAGE_DESCRIPTION
"A viewer without a screen for the Orvik Remote remote-desktop service,
made for AI agents. It serves a local HTTP API on a loopback address;
through it an agent opens sessions to remote devices, sees their screens,
acts on them (mouse, keys, text, clipboard) and finds what it needs on the
screen by UI element, image template or recognised text. It also speaks
the Model Context Protocol over standard input and output, and can connect
out to a bridge service so that remote callers use the same API.

A systemd user service runs it for one user. Recognising text needs the
tesseract models of the wanted languages; decoding H.264 screens needs
ffmpeg.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORVIK_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, tesseract-ocr, tesseract-ocr-eng")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Read by packaging/deb_files.cmake (CPack passes every CPACK_ variable on).
set(CPACK_ORVIK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
find_program(CPACK_ORVIK_GZIP gzip REQUIRED)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb_files.cmake)

include(CPack)
