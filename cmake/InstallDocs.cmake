# The manual pages, compressed as Debian installs them (gzip -9n: the same
# bytes on every build), the README, the examples and the package documents
# (copyright, changelog). The programs' go to share/doc/dunmark, the
# libraries' copyright and changelog to share/doc/libmsgbase1 and
# share/doc/libmsgbase-dev. Pages of section 3 (the C interface) belong to
# the development package, the others to the programs.

find_program(GZIP_EXECUTABLE gzip REQUIRED)

# The changelog (Debian's format) has an entry for every version; its first
# entry is this version's, and its date dates the manual pages, so a build
# gives the same bytes whenever it runs.
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_heading LIMIT_COUNT 1)
if(NOT changelog_heading MATCHES "^dunmark \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: its first entry is \"${changelog_heading}\", "
                      "not version ${PROJECT_VERSION}: add an entry for this version")
endif()
file(STRINGS ${changelog} changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: no date in \"${changelog_trailer}\"")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
string(LENGTH "${day}" day_digits)
if(day_digits EQUAL 1)
  set(day 0${day})
endif()
if(month LESS 10)
  set(month 0${month})
endif()
set(DUNMARK_RELEASE_DATE ${year}-${month}-${day})

# man/NAME.N goes to man/manN/NAME.N.gz, its .TH line dated and versioned
# from the changelog.
file(GLOB manual_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-9])
set(compressed_docs)
foreach(page ${manual_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${name})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  file(READ ${page} text)
  string(REGEX REPLACE "^\\.TH ([^ ]+) ([1-9]) [^ ]+ \"[^\"]*\""
         ".TH \\1 \\2 ${DUNMARK_RELEASE_DATE} \"dunmark ${PROJECT_VERSION}\"" text "${text}")
  file(WRITE ${PROJECT_BINARY_DIR}/man/${name} "${text}")
  set(out ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${PROJECT_BINARY_DIR}/man/${name}
    DEPENDS ${PROJECT_BINARY_DIR}/man/${name} VERBATIM)
  list(APPEND compressed_docs ${out})
  if(section STREQUAL 3)
    set(component dev)
  else()
    set(component programs)
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

set(changelog_gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
configure_file(${changelog} ${PROJECT_BINARY_DIR}/doc/changelog COPYONLY)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${GZIP_EXECUTABLE} -9nkf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog VERBATIM)
list(APPEND compressed_docs ${changelog_gz})
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})

install(FILES README.md packaging/copyright ${changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dunmark COMPONENT programs)
install(FILES packaging/copyright ${changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libmsgbase1 COMPONENT lib)
install(FILES packaging/copyright ${changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libmsgbase-dev COMPONENT dev)

# The demo's configuration and notice, and every file of examples/ outside
# the demo (the cron line and the systemd units), as they are at install time.
install(FILES examples/demo/DUNMRK.CFG examples/demo/NOTICE.TXT
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dunmark/examples COMPONENT programs)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dunmark/examples
  COMPONENT programs PATTERN demo EXCLUDE)
