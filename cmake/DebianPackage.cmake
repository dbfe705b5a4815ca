# The Debian package dunmark_<version>_<arch>.deb, built by CPack from the
# install rules (`make package` configures a tree with the prefix /usr,
# builds it and runs `cpack -G DEB` there). The version is the project's.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dunmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DUNMARK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "BBS account expiry notices, posted into the board's e-mail base")
# Read here: CPack would escape its apostrophes as XML when reading the file.
file(READ ${PROJECT_SOURCE_DIR}/packaging/description.txt CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships stripped binaries (lintian flags unstripped ones); see the
# install step below for what plain strip leaves.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DUNMARK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The install prefix is ${CMAKE_INSTALL_PREFIX}: build the Debian package "
                 "with `make package` (prefix /usr, Debian's library directory)")
endif()

# A stripped install (the package, `cmake --install --strip`) also drops the
# .comment and .note sections plain strip leaves in the programs, and the
# debugging sections of the static libraries, as Debian's tools do.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      foreach(program \"$<TARGET_FILE_NAME:dunmark>\" \"$<TARGET_FILE_NAME:mbtool>\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\${root}/${CMAKE_INSTALL_BINDIR}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
      foreach(library \"$<TARGET_FILE_NAME:msgbase>\" \"$<TARGET_FILE_NAME:platform>\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
          --remove-section=.note \"\${root}/${CMAKE_INSTALL_LIBDIR}/\${library}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()")
endif()

include(CPack)
