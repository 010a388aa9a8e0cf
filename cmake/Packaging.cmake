# How Orvanta is installed, and the Linux packages made from that: a .deb and
# a relocatable .tar.gz (`scripts/package`, or `cpack` in a build folder).
#
# The application starts the server found beside its own resolved executable,
# so both live in lib/orvanta and bin/orvanta is a relative symbolic link to
# the application: the tree works wherever it is installed or unpacked.

# The application identifier of the compiled-in settings; it names the desktop
# entry, the icons and the AppStream component.
set(ORVANTA_APP_ID app.orvanta.desktop)
# The day PROJECT_VERSION was released; bump the two together.
set(ORVANTA_RELEASE_DATE 2026-12-16)
set(ORVANTA_PACKAGE_MAINTAINER "Orvanta <packages@orvanta.app>" CACHE STRING
    "Maintainer of the .deb, as \"Name <address>\"")
set(ORVANTA_SCREENSHOT_URL "https://releases.orvanta.app/desktop/screenshot.png" CACHE STRING
    "Where app stores fetch the screenshot (docs/screenshot.png) shown with the AppStream metadata")

set(packaging_source ${PROJECT_SOURCE_DIR}/packaging/linux)
set(packaging_staging ${CMAKE_BINARY_DIR}/packaging)
set(app_dir lib/orvanta)
file(MAKE_DIRECTORY ${packaging_staging}/icons)

# -- the programs ---------------------------------------------------------------
install(TARGETS orvanta RUNTIME DESTINATION ${app_dir} COMPONENT application)
# Loaded from beside the program the first time a page asks for an update.
install(TARGETS orvanta_update_module LIBRARY DESTINATION ${app_dir} COMPONENT application)
# The real server is built elsewhere and copied into binaries/ before packaging;
# without it the packages carry the demo server.
if(EXISTS ${PROJECT_SOURCE_DIR}/binaries/orvanta-server)
  message(STATUS "Packages ship binaries/orvanta-server")
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/binaries/orvanta-server DESTINATION ${app_dir} COMPONENT application)
  # Stripped like the programs built here when the packages ask for it; Debian
  # ships no debugging symbols in the program itself.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${app_dir}/orvanta-server\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT application)
else()
  message(STATUS "Packages ship the demo server (binaries/orvanta-server is absent)")
  install(TARGETS orvanta-server RUNTIME DESTINATION ${app_dir} COMPONENT application)
endif()
# Copying a server into binaries/ changes the folder: configure again.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/binaries)

# Installing a symbolic link installs the link itself, not what it points to.
file(CREATE_LINK ../${app_dir}/orvanta ${packaging_staging}/orvanta SYMBOLIC)
install(FILES ${packaging_staging}/orvanta DESTINATION bin COMPONENT application)

# -- what the desktop shows ------------------------------------------------------
install(FILES ${packaging_source}/${ORVANTA_APP_ID}.desktop DESTINATION share/applications COMPONENT application)
configure_file(${packaging_source}/${ORVANTA_APP_ID}.metainfo.xml.in
               ${packaging_staging}/${ORVANTA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${packaging_staging}/${ORVANTA_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT application)

function(orvanta_install_icon file size)
  install(FILES ${file} DESTINATION share/icons/hicolor/${size}/apps RENAME ${ORVANTA_APP_ID}${ARGN}
          COMPONENT application)
endfunction()
orvanta_install_icon(${PROJECT_SOURCE_DIR}/icons/32x32.png 32x32 .png)
orvanta_install_icon(${PROJECT_SOURCE_DIR}/icons/128x128.png 128x128 .png)
orvanta_install_icon(${PROJECT_SOURCE_DIR}/icons/128x128@2x.png 256x256 .png)
orvanta_install_icon(${PROJECT_SOURCE_DIR}/icons/icon.png 512x512 .png)
orvanta_install_icon(${PROJECT_SOURCE_DIR}/icons/icon.svg scalable .svg)

# Menus and docks mostly ask for the small sizes, which are rendered from the
# drawing rather than scaled down from a large picture.
set(packaging_outputs)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  foreach(size 16 24 48 64)
    set(icon ${packaging_staging}/icons/${size}x${size}.png)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${icon}
              ${PROJECT_SOURCE_DIR}/icons/icon.svg
      DEPENDS ${PROJECT_SOURCE_DIR}/icons/icon.svg
      VERBATIM)
    list(APPEND packaging_outputs ${icon})
    orvanta_install_icon(${icon} ${size}x${size} .png)
  endforeach()
else()
  message(STATUS "rsvg-convert not found: packages go without the 16 to 64 pixel icons "
                 "(scripts/install-deps --package installs it)")
endif()

# -- documentation -----------------------------------------------------------------
# Debian wants the changelog and the manual page compressed, without time stamps.
execute_process(COMMAND date -u -d ${ORVANTA_RELEASE_DATE} "+%a, %d %b %Y 00:00:00 +0000"
  OUTPUT_VARIABLE ORVANTA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
foreach(document changelog orvanta.1)
  configure_file(${packaging_source}/${document}.in ${packaging_staging}/${document} @ONLY)
  add_custom_command(OUTPUT ${packaging_staging}/${document}.gz
    COMMAND gzip -9 -n -k -f ${packaging_staging}/${document}
    DEPENDS ${packaging_staging}/${document}
    VERBATIM)
  list(APPEND packaging_outputs ${packaging_staging}/${document}.gz)
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${packaging_outputs})
install(FILES ${packaging_staging}/orvanta.1.gz DESTINATION share/man/man1 COMPONENT application)
install(FILES ${packaging_source}/copyright ${packaging_staging}/changelog.gz DESTINATION share/doc/orvanta
        COMPONENT application)

# -- which kind of package ---------------------------------------------------------
# lib/orvanta/package-kind tells the application which kind of package it came
# from. Only CPack installs it (cmake/PackageKind.cmake picks the component per
# generator); a plain `cmake --install` and a build folder have none.
file(CONFIGURE OUTPUT ${packaging_staging}/deb/package-kind CONTENT "deb")
file(CONFIGURE OUTPUT ${packaging_staging}/archive/package-kind CONTENT "archive")
install(FILES ${packaging_staging}/deb/package-kind DESTINATION ${app_dir}
        COMPONENT package_kind_deb EXCLUDE_FROM_ALL)
install(FILES ${packaging_staging}/archive/package-kind DESTINATION ${app_dir}
        COMPONENT package_kind_archive EXCLUDE_FROM_ALL)

# -- CPack ---------------------------------------------------------------------------
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VENDOR orvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The .deb's synopsis; Debian's policy keeps the package name out of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop application for the local Orvanta server")
set(CPACK_PACKAGE_CONTACT ${ORVANTA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Also the archive's top folder (cmake/PackageKind.cmake).
set(CPACK_PACKAGE_FILE_NAME orvanta-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# One package per generator made of several components: the application and
# the package-kind marker of that generator.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL application)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageKind.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME orvanta)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVANTA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Orvanta desktop starts the local Orvanta server and shows its web
interface in a window of its own, with a tray icon; the server's output goes
to a log file.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
