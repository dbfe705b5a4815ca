# The Debian packages, built by CPack from the install rules (`make package`
# configures a tree with the prefix /usr, builds it and runs `cpack -G DEB`
# there), one per install component:
#   dunmark_<version>_<arch>.deb         the programs, manual pages, examples
#   libmsgbase1_<version>_<arch>.deb     the shared library libmsgbase.so.1,
#                                        with its shlibs file
#   libmsgbase-dev_<version>_<arch>.deb  the headers, the link name, the
#                                        static library, CMake package,
#                                        pkg-config files, msgbase(3)
#   python3-msgbase_<version>_all.deb    the Python module (its settings in
#                                        python/package.cmake)
# dunmark depends on neither library package (its programs carry the C++
# interface statically). The version is the project's.

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs lib dev python)
set(CPACK_PACKAGE_NAME dunmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DUNMARK_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships stripped binaries (lintian flags unstripped ones); see the
# install steps below for what plain strip leaves.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DUNMARK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each description: the summary line, then the text (read here: CPack would
# escape its apostrophes as XML when reading the file).
file(READ ${PROJECT_SOURCE_DIR}/packaging/description.txt programs_text)
file(READ ${PROJECT_SOURCE_DIR}/packaging/description-lib.txt lib_text)
file(READ ${PROJECT_SOURCE_DIR}/packaging/description-dev.txt dev_text)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME dunmark)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "BBS account expiry notices, posted into the board's e-mail base\n${programs_text}")
# Depends: computed from the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libmsgbase1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION
    "library for the BBS message bases dunmark posts into (C interface)\n${lib_text}")
# Depends: computed from the library. Its shlibs file tells programs built
# against it to depend on this version or later; its triggers file has
# ldconfig run (packaging/drop-ldconfig-scripts.sh then takes out the
# scripts CPack writes to run it themselves).
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS ON)
configure_file(${PROJECT_SOURCE_DIR}/packaging/libmsgbase1/shlibs.in
  ${PROJECT_BINARY_DIR}/libmsgbase1/shlibs @ONLY)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/libmsgbase1/shlibs
  ${PROJECT_SOURCE_DIR}/packaging/libmsgbase1/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmsgbase-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libmsgbase1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "library for the BBS message bases dunmark posts into\n${dev_text}")

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The install prefix is ${CMAKE_INSTALL_PREFIX}: build the Debian packages "
                 "with `make package` (prefix /usr, Debian's library directory)")
endif()
include(${PROJECT_SOURCE_DIR}/python/package.cmake)

# A stripped install (the packages, `cmake --install --strip`) also drops the
# .comment and .note sections plain strip leaves in the programs and the
# shared library, and the debugging sections of the static library, as
# Debian's tools do.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      foreach(program \"$<TARGET_FILE_NAME:dunmark>\" \"$<TARGET_FILE_NAME:mbtool>\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\${root}/${CMAKE_INSTALL_BINDIR}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()" COMPONENT programs)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
        --remove-section=.note \"\${root}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:msgbase>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT dev)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:msgbase_c>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT lib)
endif()

include(CPack)
