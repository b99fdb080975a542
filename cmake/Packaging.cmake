# The Debian package: `./quillmoor package`, or `cpack -G DEB` in a build folder.
# Its Depends line is computed from the binaries by dpkg-shlibdeps, so it
# follows whatever libraries this build links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmoor)
# The same as `qm --version` and the metainfo's newest release: the package test compares them.
set(CPACK_PACKAGE_VERSION 0.2.0)
set(CPACK_PACKAGE_VENDOR Quillmoor)
set(CPACK_PACKAGE_CONTACT "Quillmoor <packages@quillmoor.app>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://quillmoor.app/)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read-only count of where your photos and files live")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quillmoor counts every place where your photos and files live: folders,
drives, the home folder and cloud folders. It lists every file, finds exact
copies within and across places, the files that exist in one place only and
the files that are only in the cloud. It never changes a source.
This package holds the command line, qm, and the desktop window,
quillmoor-app.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# quillmoor_<version>_<dpkg's architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
