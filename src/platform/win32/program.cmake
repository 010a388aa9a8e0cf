# orvanta.exe (included by src/app, which makes the core it links): a windowed program with the Unicode entry point, linked
# statically (the toolchain's -static), carrying three resources made at
# build time: icon group 32512 from icons/, the version block from the
# project's version, and the manifest.
enable_language(RC)

# The icon group's images, stored as PNG, in this order.
set(ORVANTA_ICON_IMAGES 32x32 16x16 24x24 48x48 64x64 128x128@2x)
set(icon_arguments)
set(icon_files)
foreach(image IN LISTS ORVANTA_ICON_IMAGES)
  list(APPEND icon_arguments -r ${PROJECT_SOURCE_DIR}/icons/${image}.png)
  list(APPEND icon_files ${PROJECT_SOURCE_DIR}/icons/${image}.png)
endforeach()
set(ORVANTA_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/orvanta.ico)
find_program(ORVANTA_ICOTOOL icotool REQUIRED)
add_custom_command(
  OUTPUT ${ORVANTA_ICON_FILE}
  COMMAND ${ORVANTA_ICOTOOL} --create --output=${ORVANTA_ICON_FILE} ${icon_arguments}
  DEPENDS ${icon_files}
  COMMENT "Making the program's icon group"
  VERBATIM)
add_custom_target(orvanta_icon_group DEPENDS ${ORVANTA_ICON_FILE})

set(ORVANTA_MANIFEST_FILE ${PROJECT_SOURCE_DIR}/src/platform/win32/orvanta.manifest)
configure_file(${PROJECT_SOURCE_DIR}/src/platform/win32/orvanta.rc.in ${CMAKE_CURRENT_BINARY_DIR}/orvanta.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/orvanta.rc PROPERTIES
  OBJECT_DEPENDS "${ORVANTA_ICON_FILE};${ORVANTA_MANIFEST_FILE}")
# An object library, so each program built from it carries the resources.
add_library(orvanta_resources OBJECT ${CMAKE_CURRENT_BINARY_DIR}/orvanta.rc)
add_dependencies(orvanta_resources orvanta_icon_group)

target_link_libraries(orvanta_core PUBLIC orvanta_platform)

# The application with a given web view: the product's, or a test build's
# stand-in (tests/windows), which may bring its own entry point as a third
# argument.
function(orvanta_add_windows_program name web_view)
  set(entry ${PROJECT_SOURCE_DIR}/src/platform/win32/main_win32.cpp)
  if(ARGC GREATER 2)
    set(entry ${ARGV2})
  endif()
  add_executable(${name} WIN32 ${entry})
  target_link_options(${name} PRIVATE -municode)
  target_link_libraries(${name} PRIVATE orvanta_resources ${web_view} orvanta_core orvanta_packaged_pages)
endfunction()

orvanta_add_windows_program(orvanta orvanta_web_view)
# The installers that ship it.
include(${PROJECT_SOURCE_DIR}/cmake/WindowsInstallers.cmake)
