# Installation extras (manual page, bash completion) and the Debian package built by cpack.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantrel-av.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/vantrel-av
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(CPACK_PACKAGE_NAME vantrel-av)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Analyse one media file and print one JSON document")
set(CPACK_PACKAGE_CONTACT "vantrel-av developers <vantrel-av@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Library dependencies come from the binaries; the data the commands read at run time does not.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libdlib-data, tesseract-ocr-eng")
set(CPACK_STRIP_FILES ON)
include(CPack)
