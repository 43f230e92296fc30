quorvel_base_sources(LowBudgetAlert.cpp BudgetModel.cpp)
