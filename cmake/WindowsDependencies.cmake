# What the portable core needs when built for Windows with mingw-w64 (the
# `windows` preset). Debian packages almost none of it for that target, so
# scripts/windows-deps cross-builds Brotli, libsodium and GoogleTest into
# ORVANTA_WINDOWS_DEPS and links the build machine's header-only libraries
# there. The targets made here carry the names the Linux build gets from
# Debian's packages, so the libraries' own CMake files need no Windows branch.
set(ORVANTA_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH
  "Dependencies cross-built for Windows by scripts/windows-deps")
if(NOT EXISTS ${ORVANTA_WINDOWS_DEPS}/complete)
  message(FATAL_ERROR "${ORVANTA_WINDOWS_DEPS} is missing or incomplete: "
    "run scripts/windows-deps ${CMAKE_BINARY_DIR} first (scripts/test does)")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${ORVANTA_WINDOWS_DEPS})

find_package(Threads REQUIRED)

# Only the include trees of Boost, nlohmann-json, spdlog and fmt, never the
# build machine's /usr/include itself.
set(host_include ${ORVANTA_WINDOWS_DEPS}/host-include)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${host_include})
# Asio: windows.h without its lean define drags in winsock.h, which clashes
# with winsock2.h; its sockets live in ws2_32 and mswsock.
target_compile_definitions(Boost::headers INTERFACE WIN32_LEAN_AND_MEAN)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_include})

# Debian's spdlog uses the separate fmt; both are used header-only here, as
# neither library is built for Windows.
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog SYSTEM INTERFACE ${host_include})
target_compile_definitions(spdlog::spdlog INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)

# The decoder only: packaged pages are compressed at build time on the build
# machine. Named as the Linux build's pkg-config target.
find_library(ORVANTA_BROTLIDEC brotlidec-static REQUIRED)
find_library(ORVANTA_BROTLICOMMON brotlicommon-static REQUIRED)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED)
target_include_directories(PkgConfig::BROTLI SYSTEM INTERFACE ${ORVANTA_WINDOWS_DEPS}/include)
target_link_libraries(PkgConfig::BROTLI INTERFACE ${ORVANTA_BROTLIDEC} ${ORVANTA_BROTLICOMMON})

# Signatures (Ed25519) and hashes (BLAKE2b): Windows' own cryptography has no
# Ed25519.
find_library(ORVANTA_SODIUM sodium REQUIRED)
add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_include_directories(PkgConfig::SODIUM SYSTEM INTERFACE ${ORVANTA_WINDOWS_DEPS}/include)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_link_libraries(PkgConfig::SODIUM INTERFACE ${ORVANTA_SODIUM})
