quorvel_base_sources(AgentModel.cpp WakePolicyEngine.cpp)
quorvel_core_sources(SettingsStore.cpp)
