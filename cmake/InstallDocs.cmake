# The manual pages, compressed as Debian installs them (gzip -9n: the same
# bytes on every build), the README, the examples and the package documents
# (copyright, changelog) in ${CMAKE_INSTALL_DOCDIR} (share/doc/dunmark).

find_program(GZIP_EXECUTABLE gzip REQUIRED)

# man/NAME.N goes to man/manN/NAME.N.gz.
file(GLOB manual_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-9])
set(compressed_docs)
foreach(page ${manual_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${name})
  set(out ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${page} ${PROJECT_BINARY_DIR}/man/${name}
    COMMAND ${GZIP_EXECUTABLE} -9nf ${PROJECT_BINARY_DIR}/man/${name}
    DEPENDS ${page} VERBATIM)
  list(APPEND compressed_docs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The changelog, in Debian's format, for this version. Its date is the
# configure time, or SOURCE_DATE_EPOCH when set (`make package` sets it to the
# last commit's time).
string(TIMESTAMP DUNMARK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
  ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nkf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog VERBATIM)
list(APPEND compressed_docs ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})

install(FILES README.md packaging/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The demo's configuration and notice, and every file of examples/ outside
# the demo (the cron line and the systemd units), as they are at install time.
install(FILES examples/demo/DUNMRK.CFG examples/demo/NOTICE.TXT
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  PATTERN demo EXCLUDE)
