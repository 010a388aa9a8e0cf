# Read by CPack once per generator: each package carries the application and
# the marker that names its own kind (lib/orvanta/package-kind).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL application package_kind_deb)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL application package_kind_archive)
  # Everything under one folder named like the archive, as a single-component
  # archive would be.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
