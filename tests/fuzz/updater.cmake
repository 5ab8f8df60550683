# The updater's readers (manifest, minisign key and signature), compiled again instrumented.
find_package(OpenSSL 3 REQUIRED)
set(_updater_fuzz_sources)
foreach(target kelmo_platform_updater_readers kelmo_platform_semver)
  get_target_property(_dir ${target} SOURCE_DIR)
  get_target_property(_sources ${target} SOURCES)
  list(TRANSFORM _sources PREPEND ${_dir}/)
  list(APPEND _updater_fuzz_sources ${_sources})
endforeach()

add_executable(updater_fuzz ${CMAKE_CURRENT_LIST_DIR}/updater_fuzz.cpp ${_updater_fuzz_sources})
target_compile_options(updater_fuzz PRIVATE ${KELMO_FUZZ_FLAGS})
target_link_options(updater_fuzz PRIVATE ${KELMO_FUZZ_FLAGS})
target_link_libraries(updater_fuzz PRIVATE nlohmann_json::nlohmann_json OpenSSL::Crypto)
