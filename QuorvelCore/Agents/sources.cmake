quorvel_base_sources(AgentDescriptor.cpp AgentModel.cpp)
