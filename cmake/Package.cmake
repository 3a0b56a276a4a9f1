# The Debian packages (`make package`): corvane-cli, the command-line tool
# without Qt, and corvane, the window, which depends on corvane-cli of the
# same version. Native packages (no Debian revision): upstream and Debian
# are one, and CHANGELOG.md is their changelog. Library dependencies come
# from dpkg-shlibdeps; the binaries are stripped as dh_strip does.
# The project has no public home known to this build: no Homepage field.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "The Corvane developers")
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped by strip-binaries.cmake instead, which also drops .comment.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip-binaries.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE corvane)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(about
"Corvane reads the array's own metadata from the member disks of one HP EVA
disk group (or images of them), rebuilds the list of LUNs the array
presented and copies a chosen LUN, stripe by stripe and rebuilding a lost
segment from parity, into an image file or onto a disk, or mounts it
read-only. The members are opened read-only.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME corvane-cli)
set(CPACK_COMPONENT_CLI_DESCRIPTION
"recover LUNs from the member disks of an HP EVA disk group
${about}
.
This package holds the command-line tool corvane-cli and the sample disk
group generator corvane-mksample.")
# ddrescuelog reads the export's mapfile; fusermount3 mounts and unmounts
# for users other than root.
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "gddrescue, fuse3")

if(TARGET corvane)
  list(APPEND CPACK_COMPONENTS_ALL gui)
  set(CPACK_DEBIAN_GUI_PACKAGE_NAME corvane)
  set(CPACK_COMPONENT_GUI_DEPENDS cli)
  set(CPACK_COMPONENT_GUI_DESCRIPTION
"recover LUNs from an HP EVA disk group (desktop program)
${about}
.
This package holds the desktop program corvane (Qt 6); the command-line
tool is in corvane-cli.")
  # The libraries name no platform plugin: without one the window cannot
  # open. The texts are Chinese; Qt's own dialogs speak it with its
  # translations.
  set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "qt6-qpa-plugins")
  set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "fonts-noto-cjk, qt6-translations-l10n")
endif()
# libtsk reads the file systems for the damaged-files report (named here
# as well as found by dpkg-shlibdeps: the licence note speaks of it).
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "libtsk19")

# Source packages are not made here; keep `package_source` from packing
# build trees.
set(CPACK_SOURCE_IGNORE_FILES "/build/;/demo/;/\\\\.git/")

include(CPack)
