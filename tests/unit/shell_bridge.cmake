# The page bridge's view of the calling page: Origin header and document URL to the authority's origin.
kelmo_unit_test(shell_bridge_test SOURCES shell_bridge_test.cpp LIBS kelmo_lib kelmo_authority)
