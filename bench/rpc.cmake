# Rich presence under load (a program for bench/rpc_bench.sh, not a Google Benchmark).
add_executable(rpc_bench ${CMAKE_CURRENT_LIST_DIR}/rpc_bench.cpp)
target_link_libraries(rpc_bench PRIVATE kelmo_rpc)
