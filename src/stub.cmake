# The Win32 stub: the process entry on top of kv_startup (which links the
# folders below it) and the resources. karvello_stublib is all of it but the
# entry, for the Windows-side tests.
enable_language(RC)

set(KV_STUB_ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/startup/entry.cpp)
add_library(karvello_stublib INTERFACE)
target_link_libraries(karvello_stublib INTERFACE kv_startup)
# Only system DLLs: lz32 (item expansion), comctl32 (InitCommonControls),
# shell32 (ShellExecuteA, folder browser), mpr (network shares), plus the
# defaults (kernel32, user32, gdi32, advapi32, ...).
target_link_libraries(karvello_stublib INTERFACE lz32 comctl32 shell32 mpr ole32 advapi32 gdi32 user32)

# The resources go into every program that links the library, so that the
# Windows-side tests find the same string table as the stub.
add_library(karvello_resources OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/resources/karvello.rc)
# The resource compiler reports no dependencies: name what the script pulls in.
file(GLOB _rc_inputs ${CMAKE_CURRENT_SOURCE_DIR}/resources/*.rc ${CMAKE_CURRENT_SOURCE_DIR}/resources/*.bmp
     ${CMAKE_CURRENT_SOURCE_DIR}/resources/*.ico)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/resources/karvello.rc PROPERTIES OBJECT_DEPENDS "${_rc_inputs}")
target_sources(karvello_stublib INTERFACE $<TARGET_OBJECTS:karvello_resources>)

add_executable(karvello-stub WIN32 ${KV_STUB_ENTRY})
target_link_libraries(karvello-stub PRIVATE karvello_stublib karvello_nort)
# Size first: the stub is copied into every package. Static so that it needs
# nothing but the system's own DLLs on a bare machine.
target_compile_options(karvello-stub PRIVATE -Os ${KV_STUB_CODE_FLAGS})
target_link_options(karvello-stub PRIVATE -flto=auto -Os -static -s -Wl,--gc-sections -mwindows)
# The resource section last: `karvello build` rewrites it in every package.
include(${CMAKE_SOURCE_DIR}/cmake/resources_last.cmake)
kv_resources_last_script(${CMAKE_CURRENT_BINARY_DIR}/stub.ld)
target_link_options(karvello-stub PRIVATE -Wl,-T,${CMAKE_CURRENT_BINARY_DIR}/stub.ld)
set_target_properties(karvello-stub PROPERTIES OUTPUT_NAME karvello-stub)
