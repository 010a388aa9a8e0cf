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
  set(defines -DVERSION=${setup_VERSION} -DPROGRAM=$<TARGET_FILE:orvanta> -DSERVER=${server} -DICON=${icon}
              -DOUTFILE=${output} -DSIGNATURE_CHECKER=$<TARGET_FILE:${setup_SIGNATURE_CHECKER}>)
  if(setup_BOOTSTRAPPER)
    list(APPEND defines -DBOOTSTRAPPER=${setup_BOOTSTRAPPER})
  endif()
  get_filename_component(name ${output} NAME)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${ORVANTA_MAKENSIS} -V2 -WX ${defines} ${source}
    DEPENDS ${source} orvanta ${server} ${icon} ${setup_BOOTSTRAPPER} ${setup_SIGNATURE_CHECKER}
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
# An MSI package at `output`; VERSION <x.y.z> gives it another version than
# the project's (tests).
function(orvanta_add_msi output)
  cmake_parse_arguments(PARSE_ARGV 1 msi "" "VERSION" "")
  if(NOT msi_VERSION)
    set(msi_VERSION ${PROJECT_VERSION})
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
    COMMAND ${ORVANTA_WIXL} --arch x64 -D Version=${msi_VERSION} -D Program=orvanta.exe
            -D Server=orvanta-server.exe -D Icon=orvanta.ico --output ${output} ${source}
    DEPENDS ${source} orvanta ${server} ${icon}
    WORKING_DIRECTORY ${staging}
    COMMENT "Making the package ${name}"
    VERBATIM)
endfunction()

if(ORVANTA_WIXL)
  set(msi ${ORVANTA_INSTALLER_DIR}/${ORVANTA_INSTALLER_BASE}.msi)
  orvanta_add_msi(${msi})
  list(APPEND installer_outputs ${msi})
else()
  message(STATUS "wixl not found: no MSI package (scripts/install-deps --test installs wixl)")
endif()

add_custom_target(windows_installers ALL DEPENDS ${installer_outputs})
add_dependencies(windows_installers orvanta orvanta-server orvanta_icon_group verify_signature)
