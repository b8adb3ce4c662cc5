# The mingw toolchain searches only its own root, where zlib lives
# (libz-mingw-w64-dev); CLI11, nlohmann-json and toml++ (used header-only
# here) live under the host's /usr/include. Adding all of /usr/include would
# put glibc's headers before mingw's, so only those folders are linked into a
# private include directory.
find_path(KV_MINGW_ZLIB_INCLUDE zlib.h REQUIRED)
find_library(KV_MINGW_ZLIB_LIBRARY NAMES libz.a REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "${KV_MINGW_ZLIB_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${KV_MINGW_ZLIB_INCLUDE}")

set(KV_HOST_HEADERS /usr/include CACHE PATH "Where the CLI11, nlohmann-json and toml++ headers are")
set(_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_headers})
foreach(folder CLI nlohmann toml++)
  if(NOT EXISTS ${KV_HOST_HEADERS}/${folder})
    message(FATAL_ERROR "${KV_HOST_HEADERS}/${folder} is missing (run scripts/setup)")
  endif()
  file(CREATE_LINK ${KV_HOST_HEADERS}/${folder} ${_headers}/${folder} SYMBOLIC)
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_headers})
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
target_include_directories(tomlplusplus::tomlplusplus SYSTEM INTERFACE ${_headers})
target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
