quorvel_base_sources(AgentModel.cpp)
