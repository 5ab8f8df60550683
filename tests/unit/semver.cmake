# Semantic versions.
kelmo_unit_test(kelmo_semver_test SOURCES semver_test.cpp LIBS kelmo_platform_semver)
