# The simulated coupler with modules and the checks of it that do not need
# the Module tab.
flashmere_add_qtest(tst_module_sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_module_sim.cpp LIBS flashmere_module_sim)

# The simulator as a standalone command, read by a stock Modbus client (mbpoll).
add_test(NAME module_sim_command
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sim_command_test.sh $<TARGET_FILE:flashmere-module-sim> 127.0.6.2)
set_tests_properties(module_sim_command PROPERTIES TIMEOUT 60)

# Wireshark's Modbus/TCP dissector on the capture of real updates (needs root
# for the loopback capture, like port 502).
flashmere_add_qtest(tst_module_tshark SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_module_tshark.cpp
  LIBS flashmere_module_rig)

# The benchmark of bench/module (run by bench/module/run.sh, not by CTest).
add_executable(bench_module ${PROJECT_SOURCE_DIR}/bench/module/bench_module.cpp)
target_link_libraries(bench_module PRIVATE flashmere_module_rig)
