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
# Shipped inside the setup, which runs it on the WebView2 runtime's
# bootstrapper and runs only a file signed by Microsoft.
add_executable(verify_signature ${ORVANTA_INSTALLER_SOURCE}/verify_signature.cpp)
target_compile_definitions(verify_signature PRIVATE UNICODE _UNICODE)
target_include_directories(verify_signature PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_options(verify_signature PRIVATE -municode)
target_link_libraries(verify_signature PRIVATE wintrust crypt32)
set_target_properties(verify_signature PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# What both installers ask of an installation folder (installation.hpp): the
# setup and its uninstaller run installation_check.exe, the MSI package calls
# installer_actions.dll from its Binary table.
add_library(orvanta_installation STATIC ${ORVANTA_INSTALLER_SOURCE}/installation.cpp)
target_compile_definitions(orvanta_installation PUBLIC UNICODE _UNICODE)
target_include_directories(orvanta_installation PUBLIC ${ORVANTA_INSTALLER_SOURCE} ${PROJECT_SOURCE_DIR}/src)
add_executable(installation_check ${ORVANTA_INSTALLER_SOURCE}/installation_check.cpp)
target_link_options(installation_check PRIVATE -municode)
target_link_libraries(installation_check PRIVATE orvanta_installation ole32 uuid)
set_target_properties(installation_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_library(installer_actions MODULE ${ORVANTA_INSTALLER_SOURCE}/installer_actions.cpp)
target_link_libraries(installer_actions PRIVATE orvanta_installation msi)
set_target_properties(installer_actions PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# What every setup ships, for orvanta_add_setup wherever it is called.
set_property(GLOBAL PROPERTY orvanta_setup_server ${installer_server})
set_property(GLOBAL PROPERTY orvanta_setup_icon ${ORVANTA_ICON_FILE})
# A setup program at `output`; BOOTSTRAPPER <file> ships that file inside it
# as the WebView2 runtime's bootstrapper instead of downloading one, VERSION
# <x.y.z> gives it another version than the project's (tests),
# SIGNATURE_CHECKER <target> another program than verify_signature to check
# the bootstrapper (test-only setups).
function(orvanta_add_setup output)
  cmake_parse_arguments(PARSE_ARGV 1 setup "" "BOOTSTRAPPER;VERSION;SIGNATURE_CHECKER" "")
  if(NOT setup_VERSION)
    set(setup_VERSION ${PROJECT_VERSION})
  endif()
  if(NOT setup_SIGNATURE_CHECKER)
    set(setup_SIGNATURE_CHECKER verify_signature)
  endif()
  get_property(server GLOBAL PROPERTY orvanta_setup_server)
  get_property(icon GLOBAL PROPERTY orvanta_setup_icon)
  set(source ${PROJECT_SOURCE_DIR}/packaging/windows/orvanta.nsi)
  get_filename_component(name ${output} NAME)
  # The uninstaller the setup ships, made first.
  set(uninstall_source ${PROJECT_SOURCE_DIR}/packaging/windows/uninstall.nsi)
  set(uninstaller ${CMAKE_BINARY_DIR}/packaging/${name}/uninstall.exe)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/${name})
  add_custom_command(
    OUTPUT ${uninstaller}
    COMMAND ${ORVANTA_MAKENSIS} -V2 -WX -DVERSION=${setup_VERSION} -DICON=${icon} -DOUTFILE=${uninstaller}
            -DINSTALLATION_CHECK=$<TARGET_FILE:installation_check> ${uninstall_source}
    DEPENDS ${uninstall_source} ${icon} installation_check
    COMMENT "Making the uninstaller of ${name}"
    VERBATIM)
  set(defines -DVERSION=${setup_VERSION} -DPROGRAM=$<TARGET_FILE:orvanta> -DSERVER=${server} -DICON=${icon}
              -DOUTFILE=${output} -DSIGNATURE_CHECKER=$<TARGET_FILE:${setup_SIGNATURE_CHECKER}>
              -DUNINSTALLER=${uninstaller} -DINSTALLATION_CHECK=$<TARGET_FILE:installation_check>)
  if(setup_BOOTSTRAPPER)
    list(APPEND defines -DBOOTSTRAPPER=${setup_BOOTSTRAPPER})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${ORVANTA_MAKENSIS} -V2 -WX ${defines} ${source}
    DEPENDS ${source} orvanta ${server} ${icon} ${setup_BOOTSTRAPPER} ${setup_SIGNATURE_CHECKER} ${uninstaller}
            installation_check
    COMMENT "Making the setup ${name}"
    VERBATIM)
endfunction()

if(ORVANTA_MAKENSIS)
  set(setup ${ORVANTA_INSTALLER_DIR}/${ORVANTA_INSTALLER_BASE}-setup.exe)
  # Microsoft's bootstrapper placed here before packaging goes inside the
  # setup, which then needs no download to get the runtime.
  set(bootstrapper ${ORVANTA_INSTALLER_SOURCE}/MicrosoftEdgeWebview2Setup.exe)
  if(EXISTS ${bootstrapper})
    message(STATUS "The setup ships packaging/windows/MicrosoftEdgeWebview2Setup.exe")
    orvanta_add_setup(${setup} BOOTSTRAPPER ${bootstrapper})
  else()
    orvanta_add_setup(${setup})
  endif()
  list(APPEND installer_outputs ${setup})
else()
  message(STATUS "makensis not found: no setup program (scripts/install-deps --test installs nsis)")
endif()

find_program(ORVANTA_WIXL wixl)
find_program(ORVANTA_MSIBUILD msibuild)
# An MSI package at `output`; VERSION <x.y.z> gives it another version than
# the project's (tests), SCOPE perMachine makes the package for every user of
# the machine instead of the current one.
function(orvanta_add_msi output)
  cmake_parse_arguments(PARSE_ARGV 1 msi "" "VERSION;SCOPE" "")
  if(NOT msi_VERSION)
    set(msi_VERSION ${PROJECT_VERSION})
  endif()
  if(NOT msi_SCOPE)
    set(msi_SCOPE perUser)
  endif()
  get_property(server GLOBAL PROPERTY orvanta_setup_server)
  get_property(icon GLOBAL PROPERTY orvanta_setup_icon)
  set(source ${PROJECT_SOURCE_DIR}/packaging/windows/orvanta.wxs)
  get_filename_component(name ${output} NAME)
  # wixl finds files only by names relative to where it runs: it runs where
  # they are gathered.
  set(staging ${CMAKE_BINARY_DIR}/packaging/${name})
  file(MAKE_DIRECTORY ${staging})
  # The package mark beside the program: the update facility tells by it that
  # this copy is updated by a new package, not by the setup program.
  file(WRITE ${staging}/package-kind "msi\n")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:orvanta> ${staging}/orvanta.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${server} ${staging}/orvanta-server.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${icon} ${staging}/orvanta.ico
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:installer_actions> ${staging}/installer_actions.dll
    COMMAND ${ORVANTA_WIXL} --arch x64 -D Version=${msi_VERSION} -D Program=orvanta.exe
            -D Server=orvanta-server.exe -D Icon=orvanta.ico -D Actions=installer_actions.dll -D Scope=${msi_SCOPE}
            --output ${output} ${source}
    # wixl writes HKMU (HKCU or HKLM as the package is installed) as the
    # root 4, which Windows Installer does not know: it is -1. And it knows
    # no shortcut properties: the shortcut's taskbar identity (the
    # application's identifier, as the program gives its windows) goes in
    # with SQL.
    COMMAND ${ORVANTA_MSIBUILD} ${output} -q "UPDATE `Registry` SET `Root` = -1 WHERE `Root` = 4"
            -q "CREATE TABLE `MsiShortcutProperty` (`MsiShortcutProperty` CHAR(72) NOT NULL, `Shortcut_` CHAR(72) NOT NULL, `PropertyKey` CHAR(0) NOT NULL, `PropVariantValue` CHAR(0) NOT NULL PRIMARY KEY `MsiShortcutProperty`)"
            -q "INSERT INTO `MsiShortcutProperty` (`MsiShortcutProperty`, `Shortcut_`, `PropertyKey`, `PropVariantValue`) VALUES ('OrvantaShortcutAppId', 'OrvantaShortcut', '{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3} 5', 'app.orvanta.desktop')"
    DEPENDS ${source} orvanta ${server} ${icon} installer_actions
    WORKING_DIRECTORY ${staging}
    COMMENT "Making the package ${name}"
    VERBATIM)
endfunction()

if(ORVANTA_WIXL AND ORVANTA_MSIBUILD)
  set(msi ${ORVANTA_INSTALLER_DIR}/${ORVANTA_INSTALLER_BASE}.msi)
  orvanta_add_msi(${msi})
  set(machine_msi ${ORVANTA_INSTALLER_DIR}/${ORVANTA_INSTALLER_BASE}-machine.msi)
  orvanta_add_msi(${machine_msi} SCOPE perMachine)
  list(APPEND installer_outputs ${msi} ${machine_msi})
else()
  message(STATUS "wixl or msibuild not found: no MSI package (scripts/install-deps --test installs msitools and wixl)")
endif()

add_custom_target(windows_installers ALL DEPENDS ${installer_outputs})
add_dependencies(windows_installers orvanta orvanta-server orvanta_icon_group verify_signature installation_check
  installer_actions)
