quorvel_test(BudgetTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/BudgetTests.cpp)
