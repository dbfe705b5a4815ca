# The Debian package python3-msgbase (component "python"), included by
# cmake/DebianPackage.cmake before CPack: the module for Debian's python3,
# for every architecture, on the shared library of exactly this version (it
# declares the library's structures as this version has them).
file(READ ${PROJECT_SOURCE_DIR}/packaging/description-python.txt python_text)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-msgbase)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libmsgbase1 (= ${PROJECT_VERSION}), python3:any")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python module for the BBS message bases dunmark posts into\n${python_text}")
