quorvel_base_sources(HookEvent.cpp)
