# Read by cpack for each generator. A Debian package installs under /usr; it
# is staged with its real prefix (DESTDIR), so that the unit written at
# install time names /usr/bin/kestro and not the staging folder.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
