# content_scheme_probe: a small GTK program that serves the packaged pages
# through the real content scheme in a real web view and reports, as JSON, what
# a packaged page and a remote page can reach. test_content_scheme.py runs it.
if(TARGET PkgConfig::GTK)
  set(content_probe_gtk_target PkgConfig::GTK)
else()
  # The shell's GTK target is local to its own directory.
  pkg_check_modules(CONTENT_PROBE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  set(content_probe_gtk_target PkgConfig::CONTENT_PROBE_GTK)
endif()

add_executable(content_scheme_probe ${CMAKE_CURRENT_LIST_DIR}/content_scheme_probe.cpp)
target_link_libraries(content_scheme_probe PRIVATE orvanta_platform orvanta_config orvanta_packaged_pages ${content_probe_gtk_target})
set_target_properties(content_scheme_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)

# leave_probe: leaves the splash page with the application's own function at a
# chosen moment of its load and reports what followed. test_content_scheme.py
# runs it.
add_executable(leave_probe ${CMAKE_CURRENT_LIST_DIR}/leave_probe.cpp)
target_link_libraries(leave_probe PRIVATE orvanta_platform orvanta_config orvanta_packaged_pages ${content_probe_gtk_target})
set_target_properties(leave_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
