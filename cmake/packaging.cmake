# Packages of the files as installed: `cpack` in the build directory, or
# `cmake --build BUILD --target package`. On Linux a .tar.gz; from the
# Windows build a .zip of both programs, their manual pages as text, README
# and LICENSE. scripts/test_packages.sh makes them and checks what they hold.

set(CPACK_PACKAGE_NAME unqvz)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the unqvz developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unpack and pack QVZ containers")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # A folder to unzip and run from: the programs and the pages side by side.
  # Its own component, left out of `cmake --install`, whose layout stays
  # that of every other build.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME unqvz-${PROJECT_VERSION}-win64)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL winzip)
  install(TARGETS unqvz qvz RUNTIME DESTINATION . COMPONENT winzip EXCLUDE_FROM_ALL)
  # Text files as Windows reads them, with CR LF line ends: a README of
  # its own for Windows users and the licence.
  configure_file(packaging/windows/README.txt ${PROJECT_BINARY_DIR}/winzip/README.txt @ONLY
    NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${PROJECT_BINARY_DIR}/winzip/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/winzip/README.txt ${PROJECT_BINARY_DIR}/winzip/LICENSE.txt
    DESTINATION . COMPONENT winzip EXCLUDE_FROM_ALL)

  # The pages as plain ASCII text with CR LF line ends, as man shows them on
  # a terminal, without hyphenation or overstrikes, so that type and
  # Notepad show them in any code page; the roff sources where groff is
  # missing.
  find_program(UNQVZ_GROFF groff)
  if(UNQVZ_GROFF)
    set(pages)
    foreach(page unqvz qvz)
      set(txt ${PROJECT_BINARY_DIR}/man/${page}.txt)
      add_custom_command(OUTPUT ${txt}
        COMMAND ${CMAKE_COMMAND} -DGROFF=${UNQVZ_GROFF} -DPAGE=${PROJECT_SOURCE_DIR}/man/${page}.1
          -DOUT=${txt} -P ${PROJECT_SOURCE_DIR}/cmake/man_text.cmake
        DEPENDS man/${page}.1 cmake/man_text.cmake
        COMMENT "${page}.txt: the manual page as text" VERBATIM)
      list(APPEND pages ${txt})
    endforeach()
    add_custom_target(man_text ALL DEPENDS ${pages})
    install(FILES ${pages} DESTINATION . COMPONENT winzip EXCLUDE_FROM_ALL)
  else()
    message(STATUS "groff not found: the .zip holds the manual pages as roff")
    install(FILES man/unqvz.1 man/qvz.1 DESTINATION . COMPONENT winzip EXCLUDE_FROM_ALL)
  endif()
else()
  # The Debian packages come from debian/ (dpkg-buildpackage), as a
  # distribution builds them.
  set(CPACK_GENERATOR TGZ)
endif()

include(CPack)
