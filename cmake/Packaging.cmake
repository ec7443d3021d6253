# Installation extras (manual pages, bash completion, documentation and recipes) and the Debian
# package built by cpack, laid out as Debian's policy asks: compressed manual pages and changelog,
# a machine-readable copyright file, everything documentary under /usr/share/doc/vantrel-av.

# The changelog records each release; its newest entry must be the project's version.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^vantrel-av \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's newest entry is not version ${PROJECT_VERSION}: ${changelog_head}")
endif()

# Manual pages and the changelog are installed gzip-compressed, without a time stamp so that the
# package is the same from build to build.
find_program(VANTREL_GZIP gzip REQUIRED)
set(man_pages vantrel-av vantrel-av-batch vantrel-av-export vantrel-av-report vantrel-av-local-hub
              vantrel-av-ml-run)
set(compressed)
foreach(page IN LISTS man_pages)
  set(out ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${VANTREL_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/man/${page}.1 > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page}.1 VERBATIM)
  list(APPEND compressed ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${VANTREL_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
list(APPEND compressed ${changelog_gz})
add_custom_target(packaging_files ALL DEPENDS ${compressed})

install(FILES ${changelog_gz} ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/tools/batch/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME batch.md)
install(FILES ${CMAKE_SOURCE_DIR}/tools/local-hub/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME local-hub.md)
# The cluster recipes, as examples to copy.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/slurm/README.md ${CMAKE_SOURCE_DIR}/deploy/slurm/vantrel-av-batch.sbatch
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/slurm)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/kubernetes/README.md ${CMAKE_SOURCE_DIR}/deploy/kubernetes/vantrel-av-batch.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/kubernetes)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/container/README.md ${CMAKE_SOURCE_DIR}/deploy/container/vantrel-av.def
        ${CMAKE_SOURCE_DIR}/deploy/container/Dockerfile
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/container)

# One completion file serves every program; bash-completion looks each program's up by its name.
foreach(program vantrel-av vantrel-av-batch vantrel-av-export vantrel-av-report vantrel-av-local-hub vantrel-av-ml-run)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/vantrel-av
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()

set(VANTREL_PACKAGE_MAINTAINER "vantrel-av maintainers <maintainers@vantrel-av.example>"
    CACHE STRING "The Maintainer of the Debian package")
set(CPACK_PACKAGE_NAME vantrel-av)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "analyse one media file and print one JSON document")
# The extended description; cpack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vantrel-av is a command-line tool meant to be driven by other programs: each
run analyses one media file and prints exactly one compact JSON value, or one
error line and a non-zero status.
.
 * transcribe: speech recognition (Parakeet TDT) with word timings and
   speaker turns (streaming Sortformer), for recordings of any length;
 * faces: face boxes with a mouth-openness measure on sampled frames;
 * masks: person segmentation masks of a time range as PNG files;
 * text: on-screen text lines with their words and boxes.
.
The speech models are fetched from a model hub on first use into a per-user
cache, or from a local mirror (vantrel-av-local-hub). Companion programs run
one command over many files with resumption and cluster sharding
(vantrel-av-batch), export transcripts as SRT, WebVTT, RTTM and CTM
(vantrel-av-export), and write an HTML report (vantrel-av-report).")
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Library dependencies come from the binaries; the data the commands read at run time does not.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libdlib-data, tesseract-ocr-eng")
set(CPACK_STRIP_FILES ON)
include(CPack)
