# The simulated coupler with modules and the checks of it that do not need
# the Module tab.
flashmere_add_qtest(tst_modulesim SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_modulesim.cpp LIBS flashmere_module_sim)
