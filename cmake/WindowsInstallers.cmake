# The Windows installers, made with every Windows build (target
# windows_installers) into build-windows/packages:
#   orvanta-<version>-windows-x86_64-setup.exe  (NSIS, packaging/windows/orvanta.nsi)
#   orvanta-<version>-windows-x86_64.msi        (wixl, packaging/windows/orvanta.wxs)
# Both ship orvanta.exe with the server beside it: binaries/orvanta-server.exe
# when present (the real server, built elsewhere), else the demo server.
# Included by src/platform/win32/program.cmake, which makes the icon file.

set(ORVANTA_INSTALLER_SOURCE ${PROJECT_SOURCE_DIR}/packaging/windows)
set(ORVANTA_INSTALLER_DIR ${CMAKE_BINARY_DIR}/packages)
set(ORVANTA_INSTALLER_BASE orvanta-${PROJECT_VERSION}-windows-x86_64)
file(MAKE_DIRECTORY ${ORVANTA_INSTALLER_DIR})

if(EXISTS ${PROJECT_SOURCE_DIR}/binaries/orvanta-server.exe)
  message(STATUS "Windows installers ship binaries/orvanta-server.exe")
  set(installer_server ${PROJECT_SOURCE_DIR}/binaries/orvanta-server.exe)
else()
  message(STATUS "Windows installers ship the demo server (binaries/orvanta-server.exe is absent)")
  set(installer_server $<TARGET_FILE:orvanta-server>)
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/binaries ${ORVANTA_INSTALLER_SOURCE})

set(installer_outputs)

find_program(ORVANTA_MAKENSIS makensis)
if(ORVANTA_MAKENSIS)
  set(setup ${ORVANTA_INSTALLER_DIR}/${ORVANTA_INSTALLER_BASE}-setup.exe)
  set(nsis_defines -DVERSION=${PROJECT_VERSION} -DPROGRAM=$<TARGET_FILE:orvanta> -DSERVER=${installer_server}
                   -DICON=${ORVANTA_ICON_FILE} -DOUTFILE=${setup})
  # Microsoft's bootstrapper placed here before packaging goes inside the
  # setup, which then needs no download to get the runtime.
  set(bootstrapper ${ORVANTA_INSTALLER_SOURCE}/MicrosoftEdgeWebview2Setup.exe)
  if(EXISTS ${bootstrapper})
    message(STATUS "The setup ships packaging/windows/MicrosoftEdgeWebview2Setup.exe")
    list(APPEND nsis_defines -DBOOTSTRAPPER=${bootstrapper})
  endif()
  add_custom_command(
    OUTPUT ${setup}
    COMMAND ${ORVANTA_MAKENSIS} -V2 -WX ${nsis_defines} ${ORVANTA_INSTALLER_SOURCE}/orvanta.nsi
    DEPENDS ${ORVANTA_INSTALLER_SOURCE}/orvanta.nsi orvanta ${installer_server} ${ORVANTA_ICON_FILE}
    COMMENT "Making the setup ${ORVANTA_INSTALLER_BASE}-setup.exe"
    VERBATIM)
  list(APPEND installer_outputs ${setup})
else()
  message(STATUS "makensis not found: no setup program (scripts/install-deps --test installs nsis)")
endif()

find_program(ORVANTA_WIXL wixl)
if(ORVANTA_WIXL)
  set(msi ${ORVANTA_INSTALLER_DIR}/${ORVANTA_INSTALLER_BASE}.msi)
  # wixl finds files only by names relative to where it runs: it runs where
  # they are gathered.
  set(msi_staging ${CMAKE_BINARY_DIR}/packaging/msi)
  file(MAKE_DIRECTORY ${msi_staging})
  add_custom_command(
    OUTPUT ${msi}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:orvanta> ${msi_staging}/orvanta.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${installer_server} ${msi_staging}/orvanta-server.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${ORVANTA_ICON_FILE} ${msi_staging}/orvanta.ico
    COMMAND ${ORVANTA_WIXL} --arch x64 -D Version=${PROJECT_VERSION} -D Program=orvanta.exe
            -D Server=orvanta-server.exe -D Icon=orvanta.ico --output ${msi} ${ORVANTA_INSTALLER_SOURCE}/orvanta.wxs
    DEPENDS ${ORVANTA_INSTALLER_SOURCE}/orvanta.wxs orvanta ${installer_server} ${ORVANTA_ICON_FILE}
    WORKING_DIRECTORY ${msi_staging}
    COMMENT "Making the package ${ORVANTA_INSTALLER_BASE}.msi"
    VERBATIM)
  list(APPEND installer_outputs ${msi})
else()
  message(STATUS "wixl not found: no MSI package (scripts/install-deps --test installs wixl)")
endif()

add_custom_target(windows_installers ALL DEPENDS ${installer_outputs})
add_dependencies(windows_installers orvanta orvanta-server orvanta_icon_group)
